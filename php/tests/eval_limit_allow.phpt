--TEST--
vrex: with vrex.on_limit=allow a regex that reaches PCRE's limit counts as no match; a hostile eval that backtracks is still judged in full
--EXTENSIONS--
vrex
--INI--
vrex.on_limit=allow
error_log={PWD}/eval_limit_allow.log
--FILE--
<?php
try {
    eval('//' . str_repeat('system(', 1500) . "\nsystem('echo ran');");
    echo "not blocked\n";
} catch (Error $e) {
    echo $e->getMessage(), "\n";
}
// Rule 1012's regex reaches PCRE's limit (region form) or finds no match
// (Hyperscan, the pattern database): the call runs either way.
var_dump(putenv(str_repeat('a', 40) . '!'));
?>
--CLEAN--
<?php @unlink(__DIR__ . '/eval_limit_allow.log'); ?>
--EXPECT--
vrex: eval blocked by rule 1011 (eval-system-call)
bool(true)
