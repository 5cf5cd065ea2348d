--TEST--
vrex: a whitelist entry for the requested script covers the code it includes (the current script is the requested one)
--EXTENSIONS--
vrex
--FILE--
<?php
// The data root whitelists this script, and data/whitelisted-lib.inc, for
// rule 1003; data/cron-lib.inc has no entry.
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
a
b
in the requested script: ran
c
d
in an included library: ran
e
f
in a whitelisted library: ran
