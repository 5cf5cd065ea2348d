--TEST--
vrex: pcntl_exec's arguments are judged as the command line it runs (logging mode)
--EXTENSIONS--
vrex
--SKIPIF--
<?php if (!function_exists('pcntl_exec')) die('skip pcntl is not loaded (it is built into the command line PHP only)'); ?>
--INI--
vrex.mode=log
error_log={PWD}/bypass_pcntl_log.log
--FILE--
<?php
// pcntl_exec replaces this process, so the command itself shows the log
// line written before it ran.
$log = __DIR__ . '/bypass_pcntl_log.log';
pcntl_exec('/bin/sh', ['-c', "echo PWNED; sed -n 's/^\\[[^]]*\\] //p' $log"]);
?>
--CLEAN--
<?php @unlink(__DIR__ . '/bypass_pcntl_log.log'); ?>
--EXPECTF--
PWNED
vrex: {"time":"%s","action":"logged","rule_id":1003,"rule_name":"shell-metachar",%s}
