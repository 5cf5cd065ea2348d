--TEST--
vrex: a request that a request-start rule matches does not run
--EXTENSIONS--
vrex
--INI--
error_log={PWD}/request_start_block.log
--FILE--
<?php
echo "the script ran\n";
?>
--CLEAN--
<?php @unlink(__DIR__ . '/request_start_block.log'); ?>
--EXPECT--
Fatal error: vrex: request blocked by rule 1005 (closed-script) in Unknown on line 0
