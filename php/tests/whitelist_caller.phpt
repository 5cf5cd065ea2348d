--TEST--
vrex: with vrex.current_script=caller whitelists apply to the file that makes the call
--EXTENSIONS--
vrex
--INI--
vrex.current_script=caller
--FILE--
<?php
// This script has no whitelist entry; data/whitelisted-lib.inc has one for
// rule 1003, data/cron-lib.inc none.
require __DIR__ . '/data/cron-lib.inc';
require __DIR__ . '/data/whitelisted-lib.inc';
$cases = [
    'in the requested script' => fn() => system('echo a; echo b'),
    'in an included library' => fn() => cron_lib_send('echo c; echo d'),
    'in a whitelisted library' => fn() => whitelisted_lib_send('echo e; echo f'),
];
foreach ($cases as $what => $f) {
    try { $f(); echo "$what: ran\n"; } catch (Error $e) { echo "$what: ", $e->getMessage(), "\n"; }
}
?>
--EXPECT--
in the requested script: vrex: system() blocked by rule 1003 (shell-metachar)
in an included library: vrex: system() blocked by rule 1003 (shell-metachar)
e
f
in a whitelisted library: ran
