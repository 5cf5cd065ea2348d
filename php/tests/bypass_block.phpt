--TEST--
vrex: objects, arrays and closures handed to hooked functions are judged as PHP uses them (blocking mode)
--EXTENSIONS--
vrex
--INI--
sendmail_path=/bin/true
--FILE--
<?php
require __DIR__ . '/bypass_cases.inc';
run_bypass_cases(bypass_cases('/tmp/vrex-phpt-tmp/bypass_block-' . md5(__DIR__)));
benign_closures();
// The string an uncaught exception converts to is the command.
set_exception_handler('system');
throw new Exception("x; echo PWNED\n");
?>
--CLEAN--
<?php
@unlink('/tmp/vrex-phpt-tmp/bypass_block-' . md5(__DIR__) . '/inc.php');
@rmdir('/tmp/vrex-phpt-tmp/bypass_block-' . md5(__DIR__));
?>
--EXPECTF--
system(Stringable): vrex: system() blocked by rule 1003 (shell-metachar)
shell_exec(Stringable): vrex: shell_exec() blocked by rule 1003 (shell-metachar)
exec(Stringable): vrex: exec() blocked by rule 1003 (shell-metachar)
passthru(Stringable): vrex: passthru() blocked by rule 1003 (shell-metachar)
popen(Stringable): vrex: popen() blocked by rule 1003 (shell-metachar)
proc_open(Stringable): vrex: proc_open() blocked by rule 1003 (shell-metachar)
file_get_contents(SplFileInfo): vrex: file_get_contents() blocked by rule 1006 (secret-read)
fopen(SplFileInfo): vrex: fopen() blocked by rule 1006 (secret-read)
include Stringable: vrex: include blocked by rule 1007 (tmp-include)
putenv(Stringable): vrex: putenv() blocked by rule 1008 (ld-preload)
unserialize(Stringable): vrex: unserialize() blocked by rule 1009 (object-injection)
fsockopen(Stringable): vrex: fsockopen() blocked by rule 1002 (smtp-socket)
stream_socket_client(Stringable): vrex: stream_socket_client() blocked by rule 1002 (smtp-socket)
proc_open(command array): vrex: proc_open() blocked by rule 1003 (shell-metachar)
proc_open(array of Stringable): vrex: proc_open() blocked by rule 1003 (shell-metachar)
proc_open(environment array): vrex: proc_open() blocked by rule 1008 (ld-preload)
mail(header array): vrex: mail() blocked by rule 1010 (mail-bcc)
mail(header lists): vrex: mail() blocked by rule 1010 (mail-bcc)
Closure::fromCallable: vrex: system() blocked by rule 1003 (shell-metachar)
system(...): vrex: system() blocked by rule 1003 (shell-metachar)
ReflectionFunction::getClosure: vrex: system() blocked by rule 1003 (shell-metachar)
file_get_contents(...): vrex: file_get_contents() blocked by rule 1006 (secret-read)
int(3)
bool(true)
closure
string(7) "closure"
string(10) "reflected
"
converted
int(1)

Fatal error: Uncaught Error: vrex: system() blocked by rule 1003 (shell-metachar) in %s
Stack trace:
#0 [internal function]: system('Exception: x; e...')
#1 {main}
  thrown in %s
