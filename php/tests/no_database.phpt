--TEST--
vrex: without any rules database scripts run and nothing is hooked
--EXTENSIONS--
vrex
--INI--
vrex.data_root={PWD}/data/empty-root
error_log={PWD}/no_database.log
--FILE--
<?php
$s = vrex_status();
var_dump($s['loaded'], $s['hooked_functions']);
system('echo one; echo two');
var_dump(eval('return 7;'));
echo preg_replace('/^\[[^]]*\] /m', '', file_get_contents(__DIR__ . '/no_database.log'));
?>
--CLEAN--
<?php @unlink(__DIR__ . '/no_database.log'); ?>
--EXPECTF--
bool(false)
int(0)
one
two
int(7)
vrex: load of the rules database under %sempty-root/ failed (code 2: no database file there could be read and checked); calls are not checked until a later request loads it
