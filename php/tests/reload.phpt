--TEST--
vrex: a newly installed database is picked up without a restart; a database that fails its trial load is not swapped in; without the trial a failed reload is retried
--EXTENSIONS--
vrex
--SKIPIF--
<?php
if (PHP_SAPI !== 'cli') die('skip runs PHP processes of its own from the command line');
if (!getenv('VREX_PHPT_EXT')) die('skip VREX_PHPT_EXT (path of vrex.so) is not set');
if (!is_dir(ini_get('vrex.data_root') . '/alt')) die('skip the data root has no alternative database');
?>
--FILE--
<?php
// A PHP built-in web server serves many requests in one process, like a
// worker of a web server; vrex checks for a newer database at each request.
function copy_tree(string $from, string $to): void {
    foreach (new RecursiveIteratorIterator(new RecursiveDirectoryIterator($from, FilesystemIterator::SKIP_DOTS),
                                           RecursiveIteratorIterator::SELF_FIRST) as $f) {
        $dst = $to . substr($f->getPathname(), strlen($from));
        if ($f->isDir()) { @mkdir($dst, 0777, true); continue; }
        // Databases are mapped by the workers: install by renaming.
        copy($f->getPathname(), "$dst.tmp");
        rename("$dst.tmp", $dst);
    }
}
function db_files(string $root): array {
    $out = [];
    foreach (['.rules', '.rulesdump', '.rules.v2'] as $n) {
        foreach (["$root/$n", "$root/sigs/PA_RULES_VERSION/$n"] as $p) if (is_file($p)) $out[] = $p;
    }
    return $out;
}
function bump(array $files, int $ahead): void {
    foreach ($files as $f) touch($f, time() + $ahead);
}

$src = rtrim(ini_get('vrex.data_root'), '/');
$php = getenv('TEST_PHP_EXECUTABLE');

// One server through a sequence of installed databases; $trial sets
// vrex.reload_trial (new files loaded in a child process first).
function sequence(string $src, string $php, int $trial): void {
    $work = sys_get_temp_dir() . '/vrex-reload-' . getmypid() . "-$trial";
    $root = "$work/root";
    $doc = "$work/doc";
    @mkdir($root, 0777, true);
    @mkdir($doc);
    foreach (new DirectoryIterator($src) as $f) {
        if ($f->isDot() || $f->getFilename() === 'alt') continue;
        if ($f->isDir()) { @mkdir("$root/" . $f->getFilename()); copy_tree($f->getPathname(), "$root/" . $f->getFilename()); }
        else copy($f->getPathname(), "$root/" . $f->getFilename());
    }
    file_put_contents("$doc/probe.php", '<?php
try { system("true; true"); echo "ran"; } catch (Error $e) { echo "blocked"; }
$s = vrex_status(); echo " reloads=", $s["reloads"], " failures=", $s["reload_failures"];
');
    // Closed by a request-start rule of the alternative database only: its
    // request-start verdict must follow every reload.
    file_put_contents("$doc/request_start_alt.php", '<?php echo "open";');
    $log = "$work/server.log";
    for ($try = 0; $try < 20; $try++) {
        $port = random_int(20000, 60000);
        $cmd = [$php, '-n', '-d', 'extension=' . getenv('VREX_PHPT_EXT'), '-d', "vrex.data_root=$root",
                '-d', 'vrex.reload_interval=0', '-d', "vrex.reload_trial=$trial", '-d', "error_log=$log",
                '-S', "127.0.0.1:$port", '-t', $doc];
        $srv = proc_open($cmd, [0 => ['pipe', 'r'], 1 => ['file', '/dev/null', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes);
        for ($i = 0; $i < 100; $i++) {
            usleep(50000);
            if (@fsockopen('127.0.0.1', $port)) break 2;
            if (!proc_get_status($srv)['running']) break;
        }
        proc_terminate($srv);
        proc_close($srv);
    }
    $probe = function () use ($port) {
        $calls = (string)@file_get_contents("http://127.0.0.1:$port/probe.php");
        $start = (string)@file_get_contents("http://127.0.0.1:$port/request_start_alt.php");
        return $calls . ($start === 'open' ? ' open'
                         : (str_contains($start, 'request blocked by rule 1005') ? ' closed' : " ($start)"));
    };
    $alt = function () use ($src, $root) {      // a newer database without the rule
        copy_tree("$src/alt", $root);
    };
    $original = function () use ($src, $root) {  // the original again, newest
        foreach (new DirectoryIterator($src) as $f) {
            if ($f->isDot() || $f->isDir()) continue;
            copy("$src/" . $f->getFilename(), "$root/" . $f->getFilename() . '.tmp');
            rename("$root/" . $f->getFilename() . '.tmp', "$root/" . $f->getFilename());
        }
        if (is_dir("$src/sigs")) copy_tree("$src/sigs", "$root/sigs");
    };

    echo "reload_trial=$trial\n";
    echo $probe(), "\n";                        // the original database
    $alt(); bump(db_files($root), 2);
    echo $probe(), "\n";
    echo $probe(), "\n";                        // no change: no reload
    $original(); bump(db_files($root), 4);
    echo $probe(), "\n";
    foreach (db_files($root) as $f) {           // a broken database
        file_put_contents("$f.tmp", str_repeat("\x5a", 4096));
        rename("$f.tmp", $f);
    }
    bump(db_files($root), 6);
    echo $probe(), "\n";
    echo $probe(), "\n";                        // the same broken files, tried again
                                                // (at each request; a probe makes two)
    $alt(); bump(db_files($root), 8);
    echo $probe(), "\n";

    proc_terminate($srv);
    proc_close($srv);
    $text = (string)file_get_contents($log);
    $kept = preg_match('/vrex: trial reload of the rules database under .* failed \(code \d+: [^)]*\); the database loaded before stays in use/', $text);
    $unchecked = preg_match('/vrex: reload of the rules database under .* failed \(code \d+: [^)]*\); calls are not checked/', $text);
    echo $kept ? "kept logged\n" : "", $unchecked ? "unchecked logged\n" : "";
    exec('rm -rf ' . escapeshellarg($work));
}

sequence($src, $php, 1);
sequence($src, $php, 0);
?>
--EXPECT--
reload_trial=1
blocked reloads=0 failures=0 open
ran reloads=1 failures=0 closed
ran reloads=1 failures=0 closed
blocked reloads=2 failures=0 open
blocked reloads=2 failures=1 open
blocked reloads=2 failures=3 open
ran reloads=3 failures=4 closed
kept logged
reload_trial=0
blocked reloads=0 failures=0 open
ran reloads=1 failures=0 closed
ran reloads=1 failures=0 closed
blocked reloads=2 failures=0 open
ran reloads=2 failures=1 open
ran reloads=2 failures=3 open
ran reloads=3 failures=4 closed
unchecked logged
