--TEST--
vrex: shell metacharacters passed to system() are blocked in blocking mode
--EXTENSIONS--
vrex
--INI--
error_log={PWD}/shell_metachar_block.log
--FILE--
<?php
register_shutdown_function(function () {
    require __DIR__ . '/log_text.inc';
    echo vrex_log_text(file_get_contents(__DIR__ . '/shell_metachar_block.log'));
});
system('echo plain');
try {
    system('echo one; echo two');
    echo "not blocked\n";
} catch (Error $e) {
    echo $e->getMessage(), "\n";
}
// Through a callback the handler is the same.
try {
    call_user_func('system', 'echo `id`');
} catch (Error $e) {
    echo $e->getMessage(), "\n";
}
// Uncaught: the script ends here.
system('cat /etc/passwd | head -1');
echo "not reached\n";
?>
--CLEAN--
<?php @unlink(__DIR__ . '/shell_metachar_block.log'); ?>
--EXPECTF--
plain
vrex: system() blocked by rule 1003 (shell-metachar)
vrex: system() blocked by rule 1003 (shell-metachar)

Fatal error: Uncaught Error: vrex: system() blocked by rule 1003 (shell-metachar) in %sshell_metachar_block.php:%d
Stack trace:
#0 %sshell_metachar_block.php(%d): system('cat /etc/passwd...')
#1 {main}
  thrown in %sshell_metachar_block.php on line %d
[%s] vrex: system() blocked by rule 1003 (shell-metachar) in %sshell_metachar_block.php
[%s] vrex: system() blocked by rule 1003 (shell-metachar) in %sshell_metachar_block.php
[%s] vrex: system() blocked by rule 1003 (shell-metachar) in %sshell_metachar_block.php
