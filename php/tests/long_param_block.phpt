--TEST--
vrex: a parameter is judged in full: a shell command behind long padding is blocked
--EXTENSIONS--
vrex
--INI--
error_log={PWD}/long_param_block.log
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
foreach ([1019, 1020, 1024, 4096, 100000, 1 << 20] as $n) {
    try {
        system(str_repeat(' ', $n) . 'true;echo PWNED');
        echo "$n: not blocked\n";
    } catch (Error $e) {
        echo "$n: ", $e->getMessage(), "\n";
    }
}
echo implode(',', array_unique(vrex_log_actions(file_get_contents(__DIR__ . '/long_param_block.log'), 1003))), "\n";
?>
--CLEAN--
<?php @unlink(__DIR__ . '/long_param_block.log'); ?>
--EXPECT--
1019: vrex: system() blocked by rule 1003 (shell-metachar)
1020: vrex: system() blocked by rule 1003 (shell-metachar)
1024: vrex: system() blocked by rule 1003 (shell-metachar)
4096: vrex: system() blocked by rule 1003 (shell-metachar)
100000: vrex: system() blocked by rule 1003 (shell-metachar)
1048576: vrex: system() blocked by rule 1003 (shell-metachar)
blocked
