--TEST--
vrex: one JSON line per blocked or logged call, with the rule and its group, the arguments that matched (alone, through the path they open, or together) and whether the text was cut, the script, the calling file and line, the request and the database; identical lines are rate-limited with a count
--EXTENSIONS--
vrex
--INI--
vrex.mode=log
vrex.log_arg_length=19
vrex.log_repeat_seconds=1
error_log={PWD}/log_json.log
--FILE--
<?php $_SERVER['REQUEST_URI'] = '/changed'; $_SERVER['REQUEST_METHOD'] = 'PUT'; // not what log lines say
function call_system(string $cmd): void { system($cmd); }
// The same line four times: the first is written, the next two are counted,
// and the last, once the rate limit's second is over, carries their count.
for ($i = 0; $i < 4; $i++) {
    if ($i == 3) sleep(2);
    call_system('true "a\\b"; true é');
}
call_system('true other; true; true');
@fsockopen('127.0.0.1', 25, $errno, $errstr, 0.01);           // a rule on the whole call
@file_get_contents('/etc/./passwd');                           // on the path it opens
$script = realpath(__FILE__);
$fields = ['time', 'action', 'rule_id', 'rule_name', 'group', 'group_name', 'function', 'arg', 'args',
           'arg_text', 'arg_cut', 'opened_path', 'script',
           'file', 'line', 'method', 'uri', 'client', 'app', 'db_sig', 'repeat'];
foreach (file(__DIR__ . '/log_json.log') as $line) {
    if (!preg_match('/^\[[^]]*\] vrex: (\{.*\})$/', rtrim($line), $m)) { echo "not a JSON line: $line"; continue; }
    $j = json_decode($m[1], true);
    if (array_keys($j) !== $fields) echo "fields: ", implode(',', array_keys($j)), "\n";
    if (!preg_match('/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/', $j['time'])) echo "time: {$j['time']}\n";
    if ($j['script'] !== $script || $j['file'] !== $script) echo "script {$j['script']} file {$j['file']}\n";
    if ($j['db_sig'] !== vrex_status()['signature']) echo "db_sig: {$j['db_sig']}\n";
    // The request as the web server describes it, whatever the script made
    // of $_SERVER (on the command line the process environment stands in).
    if (PHP_SAPI !== 'cli' && ($j['method'] !== 'GET' || $j['uri'] !== '/log_json.php' || !$j['client']))
        echo "request: ", json_encode([$j['method'], $j['uri'], $j['client']]), "\n";
    echo json_encode([$j['action'], $j['rule_id'], $j['rule_name'], $j['group'], $j['group_name'],
                      $j['function'], $j['arg'], $j['args'], $j['arg_text'], $j['arg_cut'], $j['opened_path'],
                      $j['line'], $j['app'], $j['repeat']], JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE), "\n";
}
?>
--CLEAN--
<?php @unlink(__DIR__ . '/log_json.log'); ?>
--EXPECT--
["logged",1003,"shell-metachar",1,"phpt","system",1,[1],"true \"a\\b\"; true é",false,null,2,null,0]
["logged",1003,"shell-metachar",1,"phpt","system",1,[1],"true \"a\\b\"; true é",false,null,2,null,2]
["logged",1003,"shell-metachar",1,"phpt","system",1,[1],"true other; true; t",true,null,2,null,0]
["logged",1002,"smtp-socket",1,"phpt","fsockopen",1,[1,2],"127.0.0.1",false,null,10,null,0]
["logged",1006,"secret-read",1,"phpt","file_get_contents",1,[1],"/etc/./passwd",false,"/etc/passwd",11,null,0]
