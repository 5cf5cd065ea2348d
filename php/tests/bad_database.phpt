--TEST--
vrex: a corrupt rules database leaves scripts running and is reported
--EXTENSIONS--
vrex
--INI--
vrex.data_root={PWD}/data/bad-root
error_log={PWD}/bad_database.log
--FILE--
<?php
$s = vrex_status();
var_dump($s['loaded'], $s['hooked_functions']);
system('echo one; echo two');
include __DIR__ . '/data/inc-ok.inc';
echo preg_replace('/^\[[^]]*\] /m', '', file_get_contents(__DIR__ . '/bad_database.log'));
?>
--CLEAN--
<?php @unlink(__DIR__ . '/bad_database.log'); ?>
--EXPECTF--
bool(false)
int(0)
one
two
included
vrex: load of the rules database under %sbad-root/ failed (code %d: %s); calls are not checked until a later request loads it
