--TEST--
vrex: path rules see the path PHP opens, however the name is spelled (blocking mode)
--EXTENSIONS--
vrex
--FILE--
<?php
require __DIR__ . '/paths_cases.inc';
run_paths_cases(paths_cases('/tmp/vrex-phpt-tmp/paths_block-' . md5(__DIR__)));
?>
--CLEAN--
<?php
@unlink('/tmp/vrex-phpt-tmp/paths_block-' . md5(__DIR__) . '/x.php');
@unlink('/tmp/vrex-phpt-tmp/paths_block-' . md5(__DIR__) . '/once.php');
@rmdir('/tmp/vrex-phpt-tmp/paths_block-' . md5(__DIR__));
?>
--EXPECT--
include //tmp: vrex: include blocked by rule 1007 (tmp-include)
include /./tmp: vrex: include blocked by rule 1007 (tmp-include)
include /tmp/../tmp: vrex: include blocked by rule 1007 (tmp-include)
include file:///tmp: vrex: include blocked by rule 1007 (tmp-include)
include /proc/self/root/tmp: vrex: include blocked by rule 1007 (tmp-include)
include_once //tmp: vrex: include_once blocked by rule 1007 (tmp-include)
require ../../ from /etc/ssl: vrex: require blocked by rule 1007 (tmp-include)
include relative after chdir: vrex: include blocked by rule 1007 (tmp-include)
file_get_contents //etc/passwd: vrex: file_get_contents() blocked by rule 1006 (secret-read)
file_get_contents /etc/./passwd: vrex: file_get_contents() blocked by rule 1006 (secret-read)
file_get_contents /tmp/../etc/passwd: vrex: file_get_contents() blocked by rule 1006 (secret-read)
file_get_contents FILE:///etc/passwd: vrex: file_get_contents() blocked by rule 1006 (secret-read)
fopen /proc/self/root/etc/passwd: vrex: fopen() blocked by rule 1006 (secret-read)
fopen relative after chdir: vrex: fopen() blocked by rule 1006 (secret-read)
elsewhere
elsewhere
hostname read
