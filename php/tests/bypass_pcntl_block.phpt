--TEST--
vrex: pcntl_exec's arguments are judged as the command line it runs (blocking mode)
--EXTENSIONS--
vrex
--SKIPIF--
<?php if (!function_exists('pcntl_exec')) die('skip pcntl is not loaded (it is built into the command line PHP only)'); ?>
--FILE--
<?php
try {
    pcntl_exec('/bin/sh', ['-c', 'echo PWNED; true']);
} catch (Error $e) {
    echo $e->getMessage(), "\n";
}
?>
--EXPECT--
vrex: pcntl_exec() blocked by rule 1003 (shell-metachar)
