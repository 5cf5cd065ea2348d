--TEST--
vrex: mb_send_mail's header array is judged as the header lines it sends (logging mode)
--EXTENSIONS--
vrex
mbstring
--INI--
vrex.mode=log
sendmail_path="cat >/dev/null"
error_log={PWD}/bypass_mb_send_mail_log.log
--FILE--
<?php
mb_send_mail('a@example.org', 's', 'm', ['From' => 'a@example.org', 'Bcc' => 'b@example.org']);
echo "sent\n";
require __DIR__ . '/log_text.inc';
echo vrex_log_text(preg_replace('/^\[[^]]*\] /m', '', file_get_contents(__DIR__ . '/bypass_mb_send_mail_log.log')));
?>
--CLEAN--
<?php @unlink(__DIR__ . '/bypass_mb_send_mail_log.log'); ?>
--EXPECTF--
sent
vrex: mb_send_mail() matched rule 1010 (mail-bcc) in %s [logged]
