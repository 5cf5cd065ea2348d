--TEST--
vrex: objects, arrays and closures handed to hooked functions are judged as PHP uses them (logging mode)
--EXTENSIONS--
vrex
--INI--
vrex.mode=log
; Every line is wanted here, also identical ones.
vrex.log_repeat_seconds=0
sendmail_path=/bin/true
error_log={PWD}/bypass_log.log
--FILE--
<?php
require __DIR__ . '/bypass_cases.inc';
require __DIR__ . '/log_text.inc';
$tmp = '/tmp/vrex-phpt-tmp/bypass_log-' . md5(__DIR__);
$cases = bypass_cases($tmp);
// In logging mode every case runs; each one's conversion happens once.
$once = new Text('echo once; true');
$cases['conversions'] = function () use ($once) {
    system($once);
    echo "conversions: {$once->conversions}\n";
};
run_bypass_cases($cases);
$log = __DIR__ . '/bypass_log.log';
foreach (file($log) as $line) echo vrex_log_text(preg_replace('/^\[[^]]*\] /', '', $line));
file_put_contents($log, '');
// The string an uncaught exception converts to is the command.
set_exception_handler('system');
register_shutdown_function(function () use ($log) {
    echo vrex_log_text(preg_replace('/^\[[^]]*\] /m', '', file_get_contents($log)));
});
throw new class("x") extends Exception {
    public function __toString(): string { return 'echo PWNED; true'; }
};
?>
--CLEAN--
<?php
@unlink(__DIR__ . '/bypass_log.log');
@unlink('/tmp/vrex-phpt-tmp/bypass_log-' . md5(__DIR__) . '/inc.php');
@rmdir('/tmp/vrex-phpt-tmp/bypass_log-' . md5(__DIR__));
?>
--EXPECTF--
PWNED
system(Stringable): ran
PWNED
shell_exec(Stringable): ran
PWNED
exec(Stringable): ran
PWNED
passthru(Stringable): ran
PWNED
popen(Stringable): ran
PWNED
proc_open(Stringable): ran
file_get_contents(SplFileInfo): ran
fopen(SplFileInfo): ran
included
include Stringable: ran
putenv(Stringable): ran
unserialize(Stringable): ran
fsockopen(Stringable): ran
stream_socket_client(Stringable): ran
PWNED
proc_open(command array): ran
PWNED
proc_open(array of Stringable): ran
proc_open(environment array): ran
mail(header array): ran
mail(header lists): ran
PWNED
Closure::fromCallable: ran
PWNED
system(...): ran
PWNED
ReflectionFunction::getClosure: ran
file_get_contents(...): ran
once
conversions: 1
conversions: ran
vrex: system() matched rule 1003 (shell-metachar) in %s [logged]
vrex: shell_exec() matched rule 1003 (shell-metachar) in %s [logged]
vrex: exec() matched rule 1003 (shell-metachar) in %s [logged]
vrex: passthru() matched rule 1003 (shell-metachar) in %s [logged]
vrex: popen() matched rule 1003 (shell-metachar) in %s [logged]
vrex: proc_open() matched rule 1003 (shell-metachar) in %s [logged]
vrex: file_get_contents() matched rule 1006 (secret-read) in %s [logged]
vrex: fopen() matched rule 1006 (secret-read) in %s [logged]
vrex: include matched rule 1007 (tmp-include) in %s [logged]
vrex: putenv() matched rule 1008 (ld-preload) in %s [logged]
vrex: unserialize() matched rule 1009 (object-injection) in %s [logged]
vrex: fsockopen() matched rule 1002 (smtp-socket) in %s [logged]
vrex: stream_socket_client() matched rule 1002 (smtp-socket) in %s [logged]
vrex: proc_open() matched rule 1003 (shell-metachar) in %s [logged]
vrex: proc_open() matched rule 1003 (shell-metachar) in %s [logged]
vrex: proc_open() matched rule 1008 (ld-preload) in %s [logged]
vrex: mail() matched rule 1010 (mail-bcc) in %s [logged]
vrex: mail() matched rule 1010 (mail-bcc) in %s [logged]
vrex: system() matched rule 1003 (shell-metachar) in %s [logged]
vrex: system() matched rule 1003 (shell-metachar) in %s [logged]
vrex: system() matched rule 1003 (shell-metachar) in %s [logged]
vrex: file_get_contents() matched rule 1006 (secret-read) in %s [logged]
vrex: system() matched rule 1003 (shell-metachar) in %s [logged]
PWNED
vrex: system() matched rule 1003 (shell-metachar) in %s [logged]
