--TEST--
vrex: an eval on which a rule's regex reaches PCRE's limit is blocked, and the log says so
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
// backtracks without end in PCRE (the region form), not in Hyperscan.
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
$got = implode(',', vrex_log_actions(file_get_contents(__DIR__ . '/eval_limit_block.log'), 1011));
$want = vrex_status()['version'] == 0 ? 'limit reached,blocked' : 'blocked,blocked';
echo $got === $want ? "logged as expected\n" : "logged: $got\n";
?>
--CLEAN--
<?php @unlink(__DIR__ . '/eval_limit_block.log'); ?>
--EXPECT--
vrex: eval blocked by rule 1011 (eval-system-call)
vrex: eval blocked by rule 1011 (eval-system-call)
logged as expected
