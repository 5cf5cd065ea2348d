--TEST--
vrex: sockets to a mail port are logged however PHP lets the address and port be spelled (logging mode)
--EXTENSIONS--
vrex
--INI--
vrex.mode=log
error_log={PWD}/smtp_forms_log.log
--FILE--
<?php
require __DIR__ . '/smtp_cases.inc';
run_smtp_cases();
require __DIR__ . '/log_text.inc';
echo vrex_log_text(preg_replace('/^\[[^]]*\] /m', '', file_get_contents(__DIR__ . '/smtp_forms_log.log')));
?>
--CLEAN--
<?php @unlink(__DIR__ . '/smtp_forms_log.log'); ?>
--EXPECTF--
fsockopen(host:port): ran
fsockopen(tcp://host:port): ran
fsockopen(host, 2.5e1): ran
fsockopen(host, " 25 "): ran
fsockopen(host, 65561): ran
fsockopen(host:25, 80): ran
fsockopen(ssl://host, 465): ran
fsockopen([v6], 587): ran
pfsockopen(udp://host:port): ran
stream_socket_client(tcp://host:port): ran
stream_socket_client(tcp://[v4 in v6]:port): ran
stream_socket_client(tls://host:port): ran
stream_socket_client(host: port): ran
127.0.0.1:9: ran
tcp://127.0.0.1:2.5e1: ran
tcp://[::1]:9: ran
unix:///nonexistent/25: ran
vrex: fsockopen() matched rule 1002 (smtp-socket) in %s [logged]
vrex: fsockopen() matched rule 1002 (smtp-socket) in %s [logged]
vrex: fsockopen() matched rule 1002 (smtp-socket) in %s [logged]
vrex: fsockopen() matched rule 1002 (smtp-socket) in %s [logged]
vrex: fsockopen() matched rule 1002 (smtp-socket) in %s [logged]
vrex: fsockopen() matched rule 1002 (smtp-socket) in %s [logged]
vrex: fsockopen() matched rule 1002 (smtp-socket) in %s [logged]
vrex: fsockopen() matched rule 1002 (smtp-socket) in %s [logged]
vrex: pfsockopen() matched rule 1002 (smtp-socket) in %s [logged]
vrex: stream_socket_client() matched rule 1002 (smtp-socket) in %s [logged]
vrex: stream_socket_client() matched rule 1002 (smtp-socket) in %s [logged]
vrex: stream_socket_client() matched rule 1002 (smtp-socket) in %s [logged]
vrex: stream_socket_client() matched rule 1002 (smtp-socket) in %s [logged]
