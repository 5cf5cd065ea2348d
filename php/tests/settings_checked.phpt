--TEST--
vrex: a setting given a value it does not accept says so once and keeps the safer value
--EXTENSIONS--
vrex
--INI--
vrex.mode=blocking
vrex.current_script=script
vrex.reload_interval=ten
vrex.reload_trial=maybe
error_log={PWD}/settings_checked.log
--FILE--
<?php
var_dump(vrex_status()['mode']);
try { system('echo a; echo b'); } catch (Error $e) { echo $e->getMessage(), "\n"; }
// The warnings come in the order the server applies the settings, once in
// each process that reads them (each worker of a php-fpm pool).
require __DIR__ . '/log_text.inc';
$lines = array_unique(explode("\n", trim(vrex_log_text(preg_replace('/^\[[^]]*\] /m', '', file_get_contents(__DIR__ . '/settings_checked.log'))))));
sort($lines);
echo implode("\n", $lines), "\n";
?>
--CLEAN--
<?php @unlink(__DIR__ . '/settings_checked.log'); ?>
--EXPECTF--
string(5) "block"
vrex: system() blocked by rule 1003 (shell-metachar)
vrex: system() blocked by rule 1003 (shell-metachar) in %s
vrex: vrex.current_script="script" is not accepted (accepted: request|caller); vrex.current_script=request is used
vrex: vrex.mode="blocking" is not accepted (accepted: block|log); vrex.mode=block is used
vrex: vrex.reload_interval="ten" is not accepted (accepted: a whole number); vrex.reload_interval=10 is used
vrex: vrex.reload_trial="maybe" is not accepted (accepted: 1|0|on|off|yes|no|true|false); vrex.reload_trial=1 is used
