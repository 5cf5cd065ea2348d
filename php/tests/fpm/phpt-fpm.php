<?php
// Runs PHPT cases through php-fpm behind nginx (scripts/fpm/fpm.sh): each
// case's --FILE-- is served as a page and the response body is compared
// with --EXPECT-- / --EXPECTF-- as run-tests.php compares CLI output.
// --SKIPIF-- and --CLEAN-- are served the same way; a case that only makes
// sense on the command line says so in its SKIPIF (PHP_SAPI check).
//
// Cases without --INI-- share one pool of 8 workers whose master loads the
// extension from php.ini. A case with --INI-- gets a pool of its own that
// loads the extension per pool (php_admin_value[extension]) with the case's
// vrex.* settings as per-pool values, and its other settings as
// php_admin_value.
//
//   php -n phpt-fpm.php STARTER TESTS_DIR ROOT RUN_DIR LISTEN EXT
//
// LISTEN: "unix": nginx listens on Unix sockets in RUN_DIR; a number PORT:
// on 127.0.0.1:PORT and PORT + 1.
//
// TESTS_DIR is the document root; the cases' files are written there, as
// run-tests.php writes them beside the .phpt.
if ($argc !== 7) {
    fwrite(STDERR, "usage: phpt-fpm.php STARTER TESTS_DIR ROOT RUN_DIR LISTEN EXT\n");
    exit(2);
}
[, $starter, $tests, $root, $run, $port, $ext] = $argv;
$tests = realpath($tests);

// The settings run-tests.php gives every case, as far as they matter here.
const BASE_INI = [
    'display_errors' => '1', 'display_startup_errors' => '1', 'log_errors' => '0',
    'html_errors' => '0', 'error_reporting' => '32767', 'output_buffering' => '0',
    'precision' => '14', 'serialize_precision' => '-1', 'zend.exception_ignore_args' => '0',
    'zend.exception_string_param_max_len' => '15', 'opcache.file_update_protection' => '0',
    'opcache.revalidate_freq' => '0',
];

function sections(string $file): array {
    $out = [];
    $cur = null;
    foreach (preg_split('/(?<=\n)/', file_get_contents($file)) as $line) {
        if (preg_match('/^--([A-Z_]+)--\r?\n?$/', $line, $m)) {
            $cur = $m[1];
            $out[$cur] = '';
        } elseif ($cur !== null) {
            $out[$cur] .= $line;
        }
    }
    return $out;
}

function expectf_regex(string $wanted): string {
    $re = '';
    foreach (explode('%r', $wanted) as $i => $part) {
        if ($i % 2) { $re .= "($part)"; continue; }
        $part = preg_quote($part, '/');
        $re .= strtr($part, [
            '%e' => '\\/', '%s' => '[^\r\n]+', '%S' => '[^\r\n]*', '%a' => '.+', '%A' => '.*',
            '%w' => '\s*', '%i' => '[+-]?\d+', '%d' => '\d+', '%x' => '[0-9a-fA-F]+',
            '%f' => '[+-]?(?:\d+|(?=\.\d))(?:\.\d+)?(?:[Ee][+-]?\d+)?', '%c' => '.', '%0' => '\x00',
        ]);
    }
    return "/^$re\$/s";
}

// GET /PATH from the server whose env is $env: [status, body].
function http_get(array $env, string $path): array {
    $addr = str_starts_with($env['LISTEN'], 'unix:') ? 'unix://' . substr($env['LISTEN'], 5)
                                                      : 'tcp://' . $env['LISTEN'];
    $s = @stream_socket_client($addr, $errno, $errstr, 10);
    if (!$s) return [0, ''];
    stream_set_timeout($s, 60);
    fwrite($s, "GET /$path HTTP/1.0\r\nHost: localhost\r\n\r\n");
    $resp = stream_get_contents($s);
    fclose($s);
    [$head, $body] = explode("\r\n\r\n", (string)$resp, 2) + ['', ''];
    $status = (int)(explode(' ', $head)[1] ?? 0);
    // A chunked body (HTTP/1.0 asks for none, but be safe).
    if (preg_match('/^Transfer-Encoding: *chunked/mi', $head)) {
        $out = '';
        while (preg_match('/^([0-9a-fA-F]+)\r\n/', $body, $m) && ($n = hexdec($m[1])) > 0) {
            $out .= substr($body, strlen($m[0]), $n);
            $body = substr($body, strlen($m[0]) + $n + 2);
        }
        $body = $out;
    }
    return [$status, $body];
}

function env_lines(array $kv): string {
    $s = '';
    foreach ($kv as $k => $v) $s .= "$k=$v\n";
    return $s;
}

$running = []; // RUN_DIR => env of the servers started and not stopped yet
function server(string $action, array $env): void {
    global $starter, $running;
    $p = proc_open(['bash', $starter, $action], [1 => STDOUT, 2 => STDERR], $pipes, null,
                   array_merge(getenv(), $env));
    $rc = proc_close($p);
    if ($action === 'start' && $rc === 0) $running[$env['RUN_DIR']] = $env;
    if ($action === 'stop') unset($running[$env['RUN_DIR']]);
    if ($rc !== 0) {
        fwrite(STDERR, "phpt-fpm: fpm.sh $action failed\n");
        exit(1);
    }
}
// Whatever ends the run, the servers it started are stopped.
register_shutdown_function(function () {
    global $running;
    foreach ($running as $env) server('stop', $env);
});

$shared = null; // env of the shared server, once started
// The shared server listens on PORT, a case's own one on PORT + 1 (or each
// on a socket in its run directory).
function start(string $run, array $vrex, array $admin, string $load, int $workers): array {
    global $port, $ext, $tests, $root;
    @mkdir($run, 0777, true);
    $listen = $port === 'unix' ? "unix:$run/http.sock" : '127.0.0.1:' . ($load === 'pool' ? $port + 1 : $port);
    $env = [
        'RUN_DIR' => $run, 'LISTEN' => $listen, 'DOCROOT' => $tests, 'EXT' => $ext,
        'EXT_LOAD' => $load, 'WORKERS' => (string)$workers,
        'VREX_INI' => env_lines(array_merge(['vrex.data_root' => "$root/"], $vrex)),
        'PHP_ADMIN' => env_lines(array_merge(BASE_INI, $admin)),
    ];
    server('start', $env);
    return $env;
}

$passed = $failed = $skipped = 0;
$cases = glob("$tests/*.phpt");
sort($cases);
foreach ($cases as $case) {
    $name = basename($case, '.phpt');
    $s = sections($case);
    $vrex = $admin = [];
    foreach (preg_split('/\r?\n/', trim($s['INI'] ?? '')) as $line) {
        if ($line === '' || !str_contains($line, '=')) continue;
        [$k, $v] = array_map('trim', explode('=', str_replace('{PWD}', $tests, $line), 2));
        if (str_starts_with($k, 'vrex.')) $vrex[$k] = $v; else $admin[$k] = $v;
    }
    $own = $vrex || $admin;
    if ($own) {
        $env = start("$run/$name", $vrex, $admin, 'pool', 2);
    } else {
        $shared ??= start("$run/shared", [], [], 'php.ini', 8);
        $env = $shared;
    }
    $result = 'PASS';
    $detail = '';
    if (isset($s['SKIPIF'])) {
        file_put_contents("$tests/$name.skip.php", $s['SKIPIF']);
        [, $out] = http_get($env, "$name.skip.php");
        if (preg_match('/^\s*skip\s*(.*)/i', $out, $m)) { $result = 'SKIP'; $detail = trim($m[1]); }
    }
    if ($result === 'PASS') {
        file_put_contents("$tests/$name.php", $s['FILE']);
        [$status, $out] = http_get($env, "$name.php");
        $out = trim(str_replace("\r\n", "\n", $out));
        if (isset($s['EXPECTF'])) {
            $ok = preg_match(expectf_regex(trim(str_replace("\r\n", "\n", $s['EXPECTF']))), $out) === 1;
        } else {
            $ok = $out === trim(str_replace("\r\n", "\n", $s['EXPECT'] ?? ''));
        }
        if (!$ok) {
            $result = 'FAIL';
            $detail = "HTTP $status\n---- expected\n" . trim($s['EXPECTF'] ?? $s['EXPECT'] ?? '') .
                      "\n---- got\n$out\n----";
        }
        if (isset($s['CLEAN'])) {
            file_put_contents("$tests/$name.clean.php", $s['CLEAN']);
            http_get($env, "$name.clean.php");
        }
    }
    if ($own) server('stop', $env);
    echo "$result $name", $detail !== '' ? ($result === 'SKIP' ? " ($detail)" : "\n$detail") : '', "\n";
    if ($result === 'PASS') $passed++; elseif ($result === 'SKIP') $skipped++; else $failed++;
}
if ($shared) server('stop', $shared);
echo "php-fpm phpt: $passed passed, $failed failed, $skipped skipped\n";
exit($failed ? 1 : 0);
