--TEST--
vrex: path rules see the path PHP opens, however the name is spelled (logging mode)
--EXTENSIONS--
vrex
--INI--
vrex.mode=log
error_log={PWD}/paths_log.log
--FILE--
<?php
require __DIR__ . '/paths_cases.inc';
run_paths_cases(paths_cases('/tmp/vrex-phpt-tmp/paths_log-' . md5(__DIR__)));
require __DIR__ . '/log_text.inc';
echo vrex_log_text(preg_replace('/^\[[^]]*\] /m', '', file_get_contents(__DIR__ . '/paths_log.log')));
?>
--CLEAN--
<?php
@unlink(__DIR__ . '/paths_log.log');
@unlink('/tmp/vrex-phpt-tmp/paths_log-' . md5(__DIR__) . '/x.php');
@unlink('/tmp/vrex-phpt-tmp/paths_log-' . md5(__DIR__) . '/once.php');
@rmdir('/tmp/vrex-phpt-tmp/paths_log-' . md5(__DIR__));
?>
--EXPECTF--
include //tmp: ran
include /./tmp: ran
include /tmp/../tmp: ran
include file:///tmp: ran
include /proc/self/root/tmp: ran
include_once //tmp: ran
require ../../ from /etc/ssl: ran
include relative after chdir: ran
file_get_contents //etc/passwd: ran
file_get_contents /etc/./passwd: ran
file_get_contents /tmp/../etc/passwd: ran
file_get_contents FILE:///etc/passwd: ran
fopen /proc/self/root/etc/passwd: ran
fopen relative after chdir: ran
elsewhere
elsewhere
hostname read
vrex: include matched rule 1007 (tmp-include) in %s [logged]
vrex: include matched rule 1007 (tmp-include) in %s [logged]
vrex: include matched rule 1007 (tmp-include) in %s [logged]
vrex: include matched rule 1007 (tmp-include) in %s [logged]
vrex: include matched rule 1007 (tmp-include) in %s [logged]
vrex: include_once matched rule 1007 (tmp-include) in %s [logged]
vrex: require matched rule 1007 (tmp-include) in %s [logged]
vrex: include matched rule 1007 (tmp-include) in %s [logged]
vrex: file_get_contents() matched rule 1006 (secret-read) in %s [logged]
vrex: file_get_contents() matched rule 1006 (secret-read) in %s [logged]
vrex: file_get_contents() matched rule 1006 (secret-read) in %s [logged]
vrex: file_get_contents() matched rule 1006 (secret-read) in %s [logged]
vrex: fopen() matched rule 1006 (secret-read) in %s [logged]
vrex: fopen() matched rule 1006 (secret-read) in %s [logged]
