--TEST--
vrex: the debug log holds every hooked call's parameters and verdict
--EXTENSIONS--
vrex
--INI--
vrex.debug_log={PWD}/debug_log.dbg
error_log={PWD}/debug_log.log
--FILE--
<?php
system('echo hi');
$fp = @fsockopen('127.0.0.1', 9, $errno, $errstr, 1);
try { system('echo a; echo b'); } catch (Error $e) {}
try { file_get_contents('/nonexistent', false, null, PHP_INT_MIN, -1); } catch (ValueError $e) {}
$log = file_get_contents(__DIR__ . '/debug_log.dbg.' . getmypid());
foreach (explode("\n", $log) as $line) {
    if (preg_match('/^\[\d+\.\d+\] (FUNC PARAMS .*|VERDICT .*)$/', $line, $m)) echo $m[1], "\n";
}
?>
--CLEAN--
<?php
foreach (glob(__DIR__ . '/debug_log.dbg.*') as $f) unlink($f);
@unlink(__DIR__ . '/debug_log.log');
?>
--EXPECTF--
hi
VERDICT request: matched 0 action 0 rule 0 (unnamed) recognizer none category 0 -> none
FUNC PARAMS system:echo hi,
VERDICT system(): matched 0 action 0 rule 0 (unnamed) recognizer none category 0 -> none
FUNC PARAMS fsockopen:127.0.0.1,9,,,1,
VERDICT fsockopen(): matched 0 action 0 rule 0 (unnamed) recognizer none category 0 -> none
FUNC PARAMS system:echo a; echo b,
VERDICT system(): matched 1 action 4 rule 1003 (shell-metachar) recognizer Common recognizer category 0 -> block
FUNC PARAMS file_get_contents:/nonexistent,,,-9223372036854775808,-1,
VERDICT file_get_contents(): matched 0 action 0 rule 0 (unnamed) recognizer none category 0 -> none
FUNC PARAMS file_get_contents:%sdebug_log.dbg.%d,
VERDICT file_get_contents(): matched 0 action 0 rule 0 (unnamed) recognizer none category 0 -> none
