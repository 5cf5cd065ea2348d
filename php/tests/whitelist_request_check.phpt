--TEST--
vrex: vrex-check gives the verdicts of whitelist_request.phpt for the same request: the requested script decides, not the file that calls
--EXTENSIONS--
vrex
--SKIPIF--
<?php
if (PHP_SAPI !== 'cli') die('skip runs vrex-check from the command line');
if (!getenv('VREX_PHPT_CHECK')) die('skip vrex-check is not given');
?>
--FILE--
<?php
// The requests of whitelist_request.phpt and of a script without an entry.
// The call's command reaches vrex-check in a file, so that this suite's own
// rules take no offence at it.
$requests = [
    'whitelist_request.php' => __DIR__ . '/whitelist_request.php',
    'a script without an entry' => __DIR__ . '/whitelist_request_check.php',
    'the library as the script' => __DIR__ . '/data/cron-lib.inc',
];
$batch = '';
foreach ($requests as $what => $script) {
    $batch .= json_encode(['id' => $what, 'function' => 'system', 'params' => ['echo a; echo b'], 'script' => $script]) . "\n";
}
$file = __DIR__ . '/whitelist_request_check.batch';
file_put_contents($file, $batch);
$p = proc_open([getenv('VREX_PHPT_CHECK'), '--root', ini_get('vrex.data_root'), '--batch', $file],
               [1 => ['pipe', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes);
foreach (explode("\n", trim(stream_get_contents($pipes[1]))) as $line) {
    $v = json_decode($line, true);
    echo $v['id'], ': ', ($v['action'] ?? 0) == 4 ? "rule {$v['rule_id']}" : 'allowed', "\n";
}
proc_close($p);
@unlink($file);
?>
--EXPECT--
whitelist_request.php: allowed
a script without an entry: rule 1003
the library as the script: rule 1003
