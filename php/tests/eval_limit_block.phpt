--TEST--
vrex: a call on which a rule's regex reaches PCRE's limit is blocked, and the log says so; a hostile eval that backtracks is judged in full
--EXTENSIONS--
vrex
--INI--
error_log={PWD}/eval_limit_block.log
--FILE--
<?php
function vrex_log_actions(string $log, int $rule): array {
    $actions = [];
    foreach (explode("\n", $log) as $l) {
        $p = strpos($l, 'vrex: {');
        $j = $p === false ? null : json_decode(substr($l, $p + 6), true);
        if ($j && ($j['rule_id'] ?? 0) == $rule) $actions[] = $j['action'];
    }
    return $actions;
}
// A comment over 1500 unclosed calls, then a real one: the rule's regex
// backtracks at every unclosed call; the region form's JIT run gets through
// within the limit and finds the real call.
try {
    eval('//' . str_repeat('system(', 1500) . "\nsystem('echo PWNED');");
    echo "not blocked\n";
} catch (Error $e) {
    echo $e->getMessage(), "\n";
}
// The same call after 5 MB of spaces is judged in full.
try {
    eval(str_repeat(' ', 5 << 20) . "system('echo PWNED');");
    echo "not blocked\n";
} catch (Error $e) {
    echo $e->getMessage(), "\n";
}
// A long word and one more byte: rule 1012's regex backtracks without end in
// PCRE (the region form), not in Hyperscan (the pattern database).
$r = 'ran';
try {
    putenv(str_repeat('a', 40) . '!');
} catch (Error $e) {
    $r = $e->getMessage();
}
$want = vrex_status()['version'] == 0 ? 'vrex: putenv() blocked by rule 1012 (word-list)' : 'ran';
echo $r === $want ? "putenv as expected\n" : "putenv: $r\n";
$log = file_get_contents(__DIR__ . '/eval_limit_block.log');
$got = implode(',', vrex_log_actions($log, 1011)) . ';' . implode(',', vrex_log_actions($log, 1012));
$want = vrex_status()['version'] == 0 ? 'blocked,blocked;limit reached' : 'blocked,blocked;';
echo $got === $want ? "logged as expected\n" : "logged: $got\n";
?>
--CLEAN--
<?php @unlink(__DIR__ . '/eval_limit_block.log'); ?>
--EXPECT--
vrex: eval blocked by rule 1011 (eval-system-call)
vrex: eval blocked by rule 1011 (eval-system-call)
putenv as expected
logged as expected
