--TEST--
vrex: a load refused by the data root's manifest is explained in words, with the file and why
--EXTENSIONS--
vrex
--SKIPIF--
<?php
if (PHP_SAPI !== 'cli') die('skip runs PHP processes of its own from the command line');
if (!getenv('VREX_PHPT_EXT') || !getenv('VREX_PHPT_EXAMPLES'))
    die('skip the example databases are not given');
?>
--FILE--
<?php
// A copy of the example region root (written with a manifest), its
// database files each changed in one byte.
$root = sys_get_temp_dir() . '/vrex-refused-' . getmypid();
$src = getenv('VREX_PHPT_EXAMPLES') . '/region';
$files = new RecursiveIteratorIterator(
    new RecursiveDirectoryIterator($src, FilesystemIterator::SKIP_DOTS),
    RecursiveIteratorIterator::SELF_FIRST);
mkdir($root);
foreach ($files as $f) {
    $to = $root . substr($f->getPathname(), strlen($src));
    $f->isDir() ? mkdir($to) : copy($f->getPathname(), $to);
}
foreach (['.rules', '.rulesdump'] as $name) {
    $path = "$root/sigs/PA_RULES_VERSION/$name";
    $bytes = file_get_contents($path);
    $bytes[2000] = $bytes[2000] === 'x' ? 'y' : 'x';
    file_put_contents($path, $bytes);
}
// The child's code is a file: this suite's own rules judge the words of a
// command.
file_put_contents("$root.php", '<?php echo "ran\n";');
$p = proc_open([PHP_BINARY, '-n', '-d', 'extension=' . getenv('VREX_PHPT_EXT'),
                '-d', "vrex.data_root=$root", "$root.php"],
               [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
$out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
proc_close($p);
// The line goes to the log or to the display, as the child's settings say:
// found wherever it is.
$out = str_replace($root, 'ROOT', $out);
echo preg_match('/vrex: load of[^\n]*?loads it/', $out, $m) ? $m[0] : $out, "\n";
echo str_contains($out, "ran\n") ? "the script ran\n" : "the script did not run\n";
$files = new RecursiveIteratorIterator(
    new RecursiveDirectoryIterator($root, FilesystemIterator::SKIP_DOTS),
    RecursiveIteratorIterator::CHILD_FIRST);
foreach ($files as $f) $f->isDir() ? rmdir($f->getPathname()) : unlink($f->getPathname());
rmdir($root);
unlink("$root.php");
?>
--EXPECTF--
vrex: load of the rules database under ROOT/ failed (code 5: a file differs from the data root's manifest or is no regular file: refused ROOT/sigs/PA_RULES_VERSION/%s digest differs from the one in .vrex-manifest); calls are not checked until a later request loads it
the script ran
