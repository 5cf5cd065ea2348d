--TEST--
vrex: a benign script runs untouched
--EXTENSIONS--
vrex
--FILE--
<?php
$dir = __DIR__ . '/benign.tmp';
@mkdir($dir);
file_put_contents("$dir/inc.php", '<?php return 40 + 2;');
file_put_contents("$dir/once.php", '<?php return "once";');
var_dump(include "$dir/inc.php");
var_dump(require_once "$dir/once.php");
var_dump(eval('return strtoupper("ok");'));
system('echo hello');
echo exec('printf %s world'), "\n";
$f = fopen("$dir/inc.php", 'r');
var_dump(strlen(fread($f, 100)));
fclose($f);
$s = vrex_status();
var_dump($s['blocked_calls'], $s['logged_calls']);
?>
--CLEAN--
<?php
@unlink(__DIR__ . '/benign.tmp/inc.php');
@unlink(__DIR__ . '/benign.tmp/once.php');
@rmdir(__DIR__ . '/benign.tmp');
?>
--EXPECT--
int(42)
string(4) "once"
string(2) "OK"
hello
world
int(20)
int(0)
int(0)
