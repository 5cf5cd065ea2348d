--TEST--
vrex: in logging mode a call on which a rule's regex reaches PCRE's limit runs and is logged as a match; a hostile eval that backtracks is judged in full
--EXTENSIONS--
vrex
--INI--
vrex.mode=log
error_log={PWD}/eval_limit_log.log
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
eval('//' . str_repeat('system(', 1500) . "\nsystem('echo PWNED');");
// Rule 1012's regex reaches PCRE's limit in the region form only.
var_dump(putenv(str_repeat('a', 40) . '!'));
$log = file_get_contents(__DIR__ . '/eval_limit_log.log');
$got = implode(',', vrex_log_actions($log, 1011)) . ';' . implode(',', vrex_log_actions($log, 1012));
$want = vrex_status()['version'] == 0 ? 'logged;limit reached' : 'logged;';
echo $got === $want ? "logged as expected\n" : "logged: $got\n";
?>
--CLEAN--
<?php @unlink(__DIR__ . '/eval_limit_log.log'); ?>
--EXPECT--
PWNED
bool(true)
logged as expected
