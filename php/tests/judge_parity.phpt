--TEST--
vrex: where the parameter check changes a verdict, the extension and vrex-check give the same one
--EXTENSIONS--
vrex
--SKIPIF--
<?php
if (!getenv('VREX_PHPT_EXT') || !getenv('VREX_PHPT_CHECK')) die('skip vrex-check is not given');
?>
--FILE--
<?php
// php/tests/rules/judge.rules: in the region form a parameter of system()
// starting with "evil" switches on the RCE logging mode, so that its match
// is internal and nothing is blocked; exec() has no parameter check. The
// compiled pattern database has no parameter check: there every call that
// a rule matches is blocked. Each call runs as the first of a request of
// its own, as vrex-check judges it. The commands are harmless should one run.
$calls = [
    ['system', 'evil;true'],
    ['system', 'mark;true'],
    ['system', 'true;true'],
    ['exec', 'evil;true'],
    ['system', 'true'],
    ['fsockopen', 'bad.example', '25'],
];
$root = rtrim(ini_get('vrex.data_root'), '/') . '/judge/';
$region = !file_exists($root . '.rules.v2');
$child = sys_get_temp_dir() . '/vrex-judge-' . getmypid() . '.php';
file_put_contents($child, '<?php
$c = json_decode(file($argv[1])[$argv[2]], true)["params"];
array_unshift($c, json_decode(file($argv[1])[$argv[2]], true)["function"]);
$f = array_shift($c);
try {
    @$f(...$c);
    echo "0\n";
} catch (Error $e) {
    echo preg_match("/blocked by rule (\\d+)/", $e->getMessage(), $m) ? $m[1] : "error", "\n";
}');
$child = realpath($child);
// The calls go through files: this suite's own rules take offence at their
// texts on a command line.
$lines = '';
foreach ($calls as $c) $lines .= json_encode(['function' => $c[0], 'params' => array_slice($c, 1), 'script' => $child]) . "\n";
file_put_contents("$child.calls", $lines);
function run(array $cmd): string {
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    fclose($pipes[1]);
    proc_close($p);
    return trim($out);
}
$verdicts = explode("\n", run([getenv('VREX_PHPT_CHECK'), '--root', $root, '--batch', "$child.calls"]));
$agree = 0;
$internal = 0;
foreach ($calls as $i => $c) {
    $got = run([getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'extension=' . getenv('VREX_PHPT_EXT'),
                '-d', "vrex.data_root=$root", '-d', 'error_log=/dev/null', $child, "$child.calls", (string)$i]);
    $v = json_decode($verdicts[$i] ?? 'null', true);
    $want = ($v['action'] ?? 0) == 4 ? (string)$v['rule_id'] : '0';
    if (($v['action'] ?? 0) == 5) $internal++;
    if ($got === $want) $agree++;
    else echo "{$c[0]}({$c[1]}): the extension says $got, vrex-check says $want\n";
}
echo "$agree of ", count($calls), " verdicts agree\n";
echo "internal verdicts: $internal\n";
echo $internal == ($region ? 1 : 0) ? "as the form has it\n" : "not as the form has it\n";
@unlink($child);
@unlink("$child.calls");
?>
--EXPECTF--
6 of 6 verdicts agree
internal verdicts: %d
as the form has it
