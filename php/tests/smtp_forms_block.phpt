--TEST--
vrex: sockets to a mail port are blocked however PHP lets the address and port be spelled (blocking mode)
--EXTENSIONS--
vrex
--FILE--
<?php
require __DIR__ . '/smtp_cases.inc';
run_smtp_cases();
?>
--EXPECT--
fsockopen(host:port): vrex: fsockopen() blocked by rule 1002 (smtp-socket)
fsockopen(tcp://host:port): vrex: fsockopen() blocked by rule 1002 (smtp-socket)
fsockopen(host, 2.5e1): vrex: fsockopen() blocked by rule 1002 (smtp-socket)
fsockopen(host, " 25 "): vrex: fsockopen() blocked by rule 1002 (smtp-socket)
fsockopen(host, 65561): vrex: fsockopen() blocked by rule 1002 (smtp-socket)
fsockopen(host:25, 80): vrex: fsockopen() blocked by rule 1002 (smtp-socket)
fsockopen(ssl://host, 465): vrex: fsockopen() blocked by rule 1002 (smtp-socket)
fsockopen([v6], 587): vrex: fsockopen() blocked by rule 1002 (smtp-socket)
pfsockopen(udp://host:port): vrex: pfsockopen() blocked by rule 1002 (smtp-socket)
stream_socket_client(tcp://host:port): vrex: stream_socket_client() blocked by rule 1002 (smtp-socket)
stream_socket_client(tcp://[v4 in v6]:port): vrex: stream_socket_client() blocked by rule 1002 (smtp-socket)
stream_socket_client(tls://host:port): vrex: stream_socket_client() blocked by rule 1002 (smtp-socket)
stream_socket_client(host: port): vrex: stream_socket_client() blocked by rule 1002 (smtp-socket)
127.0.0.1:9: ran
tcp://127.0.0.1:2.5e1: ran
tcp://[::1]:9: ran
unix:///nonexistent/25: ran
