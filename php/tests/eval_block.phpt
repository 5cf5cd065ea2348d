--TEST--
vrex: eval of obfuscated code is blocked, plain eval runs
--EXTENSIONS--
vrex
--FILE--
<?php
var_dump(eval('return 1 + 1;'));
try {
    eval('eval(base64_decode("ZWNobyAxOw=="));');
    echo "not blocked\n";
} catch (Error $e) {
    echo $e->getMessage(), "\n";
}
// A NUL byte in front of the payload hides nothing: values are passed
// with their length.
try {
    eval("/*\0*/ return base64_decode('b2s=');");
    echo "not blocked\n";
} catch (Error $e) {
    echo $e->getMessage(), "\n";
}
?>
--EXPECT--
int(2)
vrex: eval blocked by rule 1004 (eval-decode)
vrex: eval blocked by rule 1004 (eval-decode)
