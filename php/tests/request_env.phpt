--TEST--
vrex: the request environment the engine is given holds the request's server variables as $_SERVER holds them, though the request start reads them before $_SERVER exists
--EXTENSIONS--
vrex
--INI--
vrex.debug_log={PWD}/request_env.dbg
error_log={PWD}/request_env.log
--FILE--
<?php
// The environment as the request-start verdict printed it (the last one in
// this process' log is this request's).
$got = null;
foreach (file(__DIR__ . '/request_env.dbg.' . getmypid(), FILE_IGNORE_NEW_LINES) as $line) {
    if (preg_match('/^\[[\d.]+\] REQUEST (.*?) ?VREX_CALL=request /', $line, $m)) $got = $m[1];
}
// What $_SERVER holds, as "NAME=value" (the value up to a NUL, the whole
// entry at most 1024 bytes), in the engine's order.
$want = [];
foreach (['HTTP_HOST', 'SERVER_NAME', 'SERVER_PORT', 'REMOTE_ADDR', 'REQUEST_SCHEME', 'SCRIPT_URI',
          'SCRIPT_NAME', 'SCRIPT_FILENAME', 'DOCUMENT_ROOT', 'REQUEST_URI', 'REQUEST_METHOD',
          'QUERY_STRING'] as $name) {
    if (isset($_SERVER[$name]) && is_string($_SERVER[$name]))
        $want[] = substr($name . '=' . explode("\0", $_SERVER[$name])[0], 0, 1024);
}
$want = implode(' ', $want);
echo $got === $want ? "same\n" : "engine: $got\nserver: $want\n";
echo str_contains($want, 'SCRIPT_FILENAME=' . $_SERVER['SCRIPT_FILENAME']) ? "has the script\n" : "no script\n";
?>
--CLEAN--
<?php
foreach (glob(__DIR__ . '/request_env.dbg.*') as $f) unlink($f);
@unlink(__DIR__ . '/request_env.log');
?>
--EXPECT--
same
has the script
