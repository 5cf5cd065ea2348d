--TEST--
vrex: mb_send_mail's header array is judged as the header lines it sends (blocking mode)
--EXTENSIONS--
vrex
mbstring
--INI--
sendmail_path="cat >/dev/null"
--FILE--
<?php
try {
    mb_send_mail('a@example.org', 's', 'm', ['From' => 'a@example.org', 'Bcc' => 'b@example.org']);
    echo "ran\n";
} catch (Error $e) {
    echo $e->getMessage(), "\n";
}
// Without the injected header the mail goes (whether sendmail takes it or not).
mb_send_mail('a@example.org', 's', 'm', ['From' => 'a@example.org']);
echo "sent\n";
?>
--EXPECT--
vrex: mb_send_mail() blocked by rule 1010 (mail-bcc)
sent
