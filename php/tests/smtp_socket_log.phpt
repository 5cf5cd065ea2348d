--TEST--
vrex: a raw socket to the mail port is only logged in logging mode
--EXTENSIONS--
vrex
--INI--
vrex.mode=log
error_log={PWD}/smtp_socket_log.log
--FILE--
<?php
$fp = @fsockopen('127.0.0.1', 25, $errno, $errstr, 1);
echo "call ran\n";
require __DIR__ . '/log_text.inc';
echo vrex_log_text(file_get_contents(__DIR__ . '/smtp_socket_log.log'));
?>
--CLEAN--
<?php @unlink(__DIR__ . '/smtp_socket_log.log'); ?>
--EXPECTF--
call ran
[%s] vrex: fsockopen() matched rule 1002 (smtp-socket) in %ssmtp_socket_log.php [logged]
