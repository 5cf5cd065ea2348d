--TEST--
vrex: every inclusion is judged as the script wrote it, also when opcache holds the file, and failed inclusions too
--EXTENSIONS--
vrex
opcache
--INI--
opcache.enable=1
opcache.enable_cli=1
--FILE--
<?php
// The same file under a second name that rule 1007 blocks.
$tmp = '/tmp/vrex-phpt-tmp/include_every_time-' . md5(__DIR__);
@mkdir($tmp, 0777, true);
@unlink("$tmp/data");
symlink(__DIR__ . '/data', "$tmp/data");
$ok = __DIR__ . '/data/inc-ok.inc';
$paths = [
    'file' => $ok,
    'alias' => "$tmp/data/inc-ok.inc",
    'dotted alias' => "$tmp/data/../data/inc-ok.inc",
    'data URL' => 'data://text/plain,<?php echo "data ran\n";',
    'missing phar' => 'phar:///nonexistent/vrex.phar/a.php',
];
$kinds = [
    'include' => fn($p) => include $p,
    'include_once' => fn($p) => include_once $p,
    'require' => fn($p) => require $p,
    'require_once' => fn($p) => require_once $p,
];
for ($round = 1; $round <= 3; $round++) {
    $seen = [];
    foreach ($kinds as $kind => $f) {
        foreach ($paths as $what => $p) {
            ob_start();
            try {
                @$f($p);
                $r = 'ran';
            } catch (Error $e) {
                $r = preg_replace('/^vrex: \S+ blocked by rule (\d+).*/', 'rule $1', $e->getMessage());
            }
            ob_end_clean();
            $seen[] = "$kind $what: $r";
        }
    }
    if ($round == 1) {
        $first = $seen;
        echo implode("\n", $seen), "\n";
    } else {
        echo "round $round, the file cached: ", var_export(opcache_is_script_cached($ok), true), ", ",
             $seen === $first ? "the same verdicts" : "\n" . implode("\n", $seen), "\n";
    }
}
?>
--CLEAN--
<?php
@unlink('/tmp/vrex-phpt-tmp/include_every_time-' . md5(__DIR__) . '/data');
@rmdir('/tmp/vrex-phpt-tmp/include_every_time-' . md5(__DIR__));
?>
--EXPECT--
include file: ran
include alias: rule 1007
include dotted alias: rule 1007
include data URL: rule 1001
include missing phar: rule 1001
include_once file: ran
include_once alias: rule 1007
include_once dotted alias: rule 1007
include_once data URL: rule 1001
include_once missing phar: rule 1001
require file: ran
require alias: rule 1007
require dotted alias: rule 1007
require data URL: rule 1001
require missing phar: rule 1001
require_once file: ran
require_once alias: rule 1007
require_once dotted alias: rule 1007
require_once data URL: rule 1001
require_once missing phar: rule 1001
round 2, the file cached: true, the same verdicts
round 3, the file cached: true, the same verdicts
