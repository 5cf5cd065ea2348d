--TEST--
vrex: a whitelist entry for a calling file covers the calls made in that file (also from its eval'd code), and no other, while the current script is the requested one
--EXTENSIONS--
vrex
--FILE--
<?php
// The data root has a caller entry for data/caller-lib.inc (rule 1003), no
// entry for this script or data/cron-lib.inc.
require __DIR__ . '/data/cron-lib.inc';
require __DIR__ . '/data/caller-lib.inc';
$cases = [
    'in the requested script' => fn() => system('echo a; echo b'),
    'in another library' => fn() => cron_lib_send('echo c; echo d'),
    'in the library with a caller entry' => fn() => caller_lib_send('echo e; echo f'),
    'in its eval\'d code' => fn() => caller_lib_eval('echo g; echo h'),
];
foreach ($cases as $what => $f) {
    try { $f(); echo "$what: ran\n"; } catch (Error $e) { echo "$what: ", $e->getMessage(), "\n"; }
}
?>
--EXPECT--
in the requested script: vrex: system() blocked by rule 1003 (shell-metachar)
in another library: vrex: system() blocked by rule 1003 (shell-metachar)
e
f
in the library with a caller entry: ran
g
h
in its eval'd code: ran
