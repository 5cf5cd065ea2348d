--TEST--
vrex: on the project's example rules the extension gives the verdicts that vrex-check gives
--EXTENSIONS--
vrex
--SKIPIF--
<?php
if (PHP_SAPI !== 'cli') die('skip runs PHP processes of its own from the command line');
if (!getenv('VREX_PHPT_EXT') || !getenv('VREX_PHPT_EXAMPLES') || !getenv('VREX_PHPT_CHECK'))
    die('skip the example databases or vrex-check are not given');
?>
--FILE--
<?php
// Calls that are harmless should one of them run.
$calls = [
    ['include', 'http://198.51.100.7/x.php'],
    ['include', 'php://input'],
    ['system', 'ls /nonexistent; id'],
    ['system', 'true'],
    ['eval', 'eval(base64_decode("ZWNobyAxOw=="));'],
    ['fsockopen', '127.0.0.1', '25'],
    ['file_get_contents', '/etc/passwd'],
    ['unserialize', 'O:8:"stdClass":0:{}'],
    ['strlen', 'not hooked'],
];
$child = sys_get_temp_dir() . '/vrex-parity-' . getmypid() . '.php';
file_put_contents($child, '<?php
foreach (json_decode(file_get_contents($argv[1]), true) as $c) {
    $f = array_shift($c);
    try {
        if ($f === "include") @include $c[0];
        elseif ($f === "eval") eval($c[0]);
        else @$f(...$c);
        echo "0\n";
    } catch (Error $e) {
        echo preg_match("/blocked by rule (\\d+)/", $e->getMessage(), $m) ? $m[1] : "error", "\n";
    }
}');
file_put_contents("$child.calls", json_encode($calls));
$child = realpath($child);
// Commands go through proc_open with an argument list: no shell. The calls
// reach vrex-check in a file, so that this suite's own rules (which judge
// the words of a command) take no offence at them.
function run(array $cmd): string {
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    fclose($pipes[1]);
    proc_close($p);
    return $out;
}
$batch = '';
foreach ($calls as $i => $c) {
    $batch .= json_encode(['id' => $i, 'function' => $c[0], 'params' => array_slice($c, 1), 'script' => $child]) . "\n";
}
file_put_contents("$child.batch", $batch);
foreach (['region', 'pd'] as $form) {
    $root = getenv('VREX_PHPT_EXAMPLES') . "/$form";
    $got = explode("\n", trim(run([getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'extension=' . getenv('VREX_PHPT_EXT'),
                                   '-d', "vrex.data_root=$root", '-d', 'error_log=/dev/null', $child, "$child.calls"])));
    $verdicts = [];
    foreach (explode("\n", trim(run([getenv('VREX_PHPT_CHECK'), '--root', $root, '--batch', "$child.batch"]))) as $line) {
        $v = json_decode($line, true);
        if (isset($v['id'])) $verdicts[$v['id']] = $v;
    }
    $agree = 0;
    $blocked = 0;
    foreach ($calls as $i => $c) {
        $v = $verdicts[$i] ?? [];
        $want = ($v['action'] ?? 0) == 4 ? (string)$v['rule_id'] : '0';
        if (($got[$i] ?? '') === $want) $agree++;
        else echo "$form: {$c[0]}: the extension says ", $got[$i] ?? '-', ", vrex-check says $want\n";
        if ($want !== '0') $blocked++;
    }
    echo "$form: $agree of ", count($calls), " verdicts agree, $blocked calls blocked\n";
}
@unlink("$child.batch");
@unlink($child);
@unlink("$child.calls");
?>
--EXPECT--
region: 9 of 9 verdicts agree, 7 calls blocked
pd: 9 of 9 verdicts agree, 7 calls blocked
