--TEST--
vrex: shell metacharacters passed to system() are only logged in logging mode
--EXTENSIONS--
vrex
--INI--
vrex.mode=log
error_log={PWD}/shell_metachar_log.log
--FILE--
<?php
system('echo one; echo two');
require __DIR__ . '/log_text.inc';
echo vrex_log_text(file_get_contents(__DIR__ . '/shell_metachar_log.log'));
?>
--CLEAN--
<?php @unlink(__DIR__ . '/shell_metachar_log.log'); ?>
--EXPECTF--
one
two
[%s] vrex: system() matched rule 1003 (shell-metachar) in %sshell_metachar_log.php [logged]
