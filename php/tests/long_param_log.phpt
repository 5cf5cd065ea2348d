--TEST--
vrex: in logging mode a shell command behind long padding runs and its match is logged
--EXTENSIONS--
vrex
--INI--
vrex.mode=log
error_log={PWD}/long_param_log.log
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
// (A shell takes no single argument longer than 128 KiB.)
foreach ([1019, 1020, 1024, 4096, 100000] as $n) system(str_repeat(' ', $n) . 'true;echo PWNED');
echo implode(',', array_unique(vrex_log_actions(file_get_contents(__DIR__ . '/long_param_log.log'), 1003))), "\n";
?>
--CLEAN--
<?php @unlink(__DIR__ . '/long_param_log.log'); ?>
--EXPECT--
PWNED
PWNED
PWNED
PWNED
PWNED
logged
