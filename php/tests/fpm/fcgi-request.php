<?php
// A FastCGI request straight to php-fpm's socket, with parameters no web
// server would send (names PHP rewrites, NUL bytes, repeated names), for the
// request-environment test (request-env.sh). Prints the response's body.
//
//   php -n fcgi-request.php SOCKET PARAMS
//
// PARAMS: a JSON list of [name, value] pairs, sent in that order.
if ($argc !== 3) {
    fwrite(STDERR, "usage: fcgi-request.php SOCKET PARAMS\n");
    exit(2);
}
$params = json_decode($argv[2], true, 8, JSON_THROW_ON_ERROR);
$sock = stream_socket_client('unix://' . $argv[1], $errno, $errstr, 10);
if (!$sock) {
    fwrite(STDERR, "fcgi-request: $errstr\n");
    exit(1);
}
stream_set_timeout($sock, 30);

function record(int $type, string $content): string {
    return pack('CCnnCx', 1, $type, 1, strlen($content), 0) . $content;
}
function length(int $n): string { return $n < 128 ? chr($n) : pack('N', $n | 0x80000000); }

$pairs = '';
foreach ($params as [$name, $value]) $pairs .= length(strlen($name)) . length(strlen($value)) . $name . $value;
fwrite($sock, record(1, pack('nCx5', 1, 0)) . record(4, $pairs) . record(4, '') . record(5, ''));

$out = '';
while (!feof($sock)) {
    $head = fread($sock, 8);
    if ($head === false || strlen($head) < 8) break;
    $h = unpack('Cversion/Ctype/nid/nlen/Cpad', $head);
    $content = $h['len'] + $h['pad'] > 0 ? stream_get_contents($sock, $h['len'] + $h['pad']) : '';
    if ($h['type'] === 6) $out .= substr($content, 0, $h['len']);
    if ($h['type'] === 3) break;
}
$body = strpos($out, "\r\n\r\n");
echo $body === false ? $out : substr($out, $body + 4);
