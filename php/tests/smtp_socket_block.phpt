--TEST--
vrex: a raw socket to the mail port is blocked in blocking mode
--EXTENSIONS--
vrex
--FILE--
<?php
try {
    $fp = fsockopen('127.0.0.1', 25, $errno, $errstr, 1);
    echo "not blocked\n";
} catch (Error $e) {
    echo $e->getMessage(), "\n";
}
// Another port is no mail port.
$fp = @fsockopen('127.0.0.1', 9, $errno, $errstr, 1);
echo "port 9 allowed\n";
?>
--EXPECT--
vrex: fsockopen() blocked by rule 1002 (smtp-socket)
port 9 allowed
