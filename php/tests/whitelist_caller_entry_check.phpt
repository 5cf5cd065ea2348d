--TEST--
vrex: vrex-check --caller gives the verdicts of whitelist_caller_entry.phpt for the same calls
--EXTENSIONS--
vrex
--SKIPIF--
<?php
if (PHP_SAPI !== 'cli') die('skip runs vrex-check from the command line');
if (!getenv('VREX_PHPT_CHECK')) die('skip vrex-check is not given');
?>
--FILE--
<?php
// The calls of whitelist_caller_entry.phpt, each with the file that makes
// it; the command reaches vrex-check in a file, so that this suite's own
// rules take no offence at it.
$lib = __DIR__ . '/data/caller-lib.inc';
$calls = [
    'in the requested script' => __DIR__ . '/whitelist_caller_entry.php',
    'in another library' => __DIR__ . '/data/cron-lib.inc',
    'in the library with a caller entry' => $lib,
    'in its eval\'d code' => "$lib(5) : eval()'d code",
];
$batch = '';
foreach ($calls as $what => $caller) {
    $batch .= json_encode(['id' => $what, 'function' => 'system', 'params' => ['echo a; echo b'],
                           'script' => __DIR__ . '/whitelist_caller_entry.php', 'caller' => $caller]) . "\n";
}
$file = __DIR__ . '/whitelist_caller_entry_check.batch';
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
in the requested script: rule 1003
in another library: rule 1003
in the library with a caller entry: allowed
in its eval'd code: allowed
