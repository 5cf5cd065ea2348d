--TEST--
vrex: in logging mode a request that a request-start rule matches runs and is logged
--EXTENSIONS--
vrex
--INI--
vrex.mode=log
error_log={PWD}/log_request_start_block.log
--FILE--
<?php
// The request-start rule names scripts whose name ends in
// request_start_block.php, as this one's does.
echo "the script ran\n";
require __DIR__ . '/log_text.inc';
echo vrex_log_text(file_get_contents(__DIR__ . '/log_request_start_block.log'));
?>
--CLEAN--
<?php @unlink(__DIR__ . '/log_request_start_block.log'); ?>
--EXPECTF--
the script ran
[%s] vrex: request matched rule 1005 (closed-script) in %slog_request_start_block.php [logged]
