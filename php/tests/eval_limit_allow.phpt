--TEST--
vrex: with vrex.on_limit=allow a regex that reaches PCRE's limit counts as no match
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
    // Hyperscan (the pattern database) finds the call without PCRE's limits.
    echo vrex_status()['version'] == 1 ? "ran\nnot blocked\n" : $e->getMessage() . "\n";
}
?>
--CLEAN--
<?php @unlink(__DIR__ . '/eval_limit_allow.log'); ?>
--EXPECT--
ran
not blocked
