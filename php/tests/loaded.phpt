--TEST--
vrex: the extension loads the rules database and hooks the functions it names
--EXTENSIONS--
vrex
--FILE--
<?php
$s = vrex_status();
var_dump($s['enabled'], $s['loaded'], $s['mode']);
var_dump($s['hooked_functions'] >= 2);
var_dump(is_dir($s['data_root']));
?>
--EXPECT--
bool(true)
bool(true)
string(5) "block"
bool(true)
bool(true)
