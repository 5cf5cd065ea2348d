#!/usr/bin/env bash
# Reload stress: a PHP built-in web server with the extension serves N
# requests (default 10000); before each one the database files get a newer
# modification time, so every request reloads the database, and every 50
# requests the database is swapped for the other one, which changes the
# verdict. Checks every verdict and the server's memory; with VALGRIND=1 the
# server runs under valgrind and no block may be lost through vrex. TRIAL
# (default 1) sets vrex.reload_trial: each reload first loads the new files
# in a child process.
#
#   [FORM=region|pd] [VALGRIND=1] [TRIAL=0|1] php/tests/stress/reload-stress.sh [BUILD_DIR [N]]
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=$(cd "${1:-build}" && pwd -P)
n=${2:-10000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash php/tests/make-data-root.sh "$build" "$work/src" "$work/tests" "${FORM:-region}" >/dev/null
mkdir -p "$work/root" "$work/doc"
cp -a "$work/src/." "$work/root/"
rm -rf "$work/root/alt"
cat >"$work/doc/probe.php" <<'PHP'
<?php
try { system("true; true"); echo "ran"; } catch (Error $e) { echo "blocked"; }
echo " ", vrex_status()["reloads"];
PHP

export LD_LIBRARY_PATH="$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export VREX_STRESS_N=$n VREX_STRESS_WORK=$work VREX_STRESS_EXT="$build/php-ext/modules/vrex.so"
export VREX_STRESS_VALGRIND=${VALGRIND:-0} VREX_STRESS_BUILD=$build VREX_STRESS_FORM=${FORM:-region}
export VREX_STRESS_TRIAL=${TRIAL:-1}
php -n <<'PHP'
<?php
$n = (int)getenv('VREX_STRESS_N');
$work = getenv('VREX_STRESS_WORK');
$root = "$work/root";
$valgrind = getenv('VREX_STRESS_VALGRIND') === '1';
$cmd = [PHP_BINARY, '-n', '-d', 'extension=' . getenv('VREX_STRESS_EXT'), '-d', "vrex.data_root=$root",
        '-d', 'vrex.reload_interval=0', '-d', 'vrex.reload_trial=' . getenv('VREX_STRESS_TRIAL'),
        '-d', "error_log=$work/server.log"];
if ($valgrind) {
    putenv('USE_ZEND_ALLOC=0');
    // The trial loads' children exit at once: only the server is judged.
    $cmd = array_merge(['valgrind', '--leak-check=full', '--child-silent-after-fork=yes',
                        "--log-file=$work/valgrind.log"], $cmd);
}
// A port that is taken makes the server exit: try another one.
for ($try = 0; $try < 20; $try++) {
    $port = random_int(20000, 60000);
    $srv = proc_open(array_merge($cmd, ['-S', "127.0.0.1:$port", '-t', "$work/doc"]),
                     [0 => ['pipe', 'r'], 1 => ['file', '/dev/null', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes);
    $pid = proc_get_status($srv)['pid'];
    for ($i = 0; $i < 600; $i++) {
        if (@fsockopen('127.0.0.1', $port)) break 2;
        if (!proc_get_status($srv)['running']) break;
        usleep(100000);
    }
    proc_terminate($srv);
    proc_close($srv);
}

function rss(int $pid): int {
    preg_match('/VmRSS:\s+(\d+)/', (string)@file_get_contents("/proc/$pid/status"), $m);
    return (int)($m[1] ?? 0);
}
function install(string $from, string $to): void {
    foreach (['.rules', '.rulesdump', '.rules.v2'] as $f) {
        if (!is_file("$from/$f")) continue;
        copy("$from/$f", "$to/$f.tmp");
        rename("$to/$f.tmp", "$to/$f");
    }
}
$base = time();
$alt = false;
$bad = 0;
$rss = [];
$t0 = microtime(true);
for ($i = 1; $i <= $n; $i++) {
    if ($i % 50 == 0) {
        $alt = !$alt;
        install($alt ? "$work/src/alt" : "$work/src", $root);
    }
    foreach (['.rules', '.rulesdump', '.rules.v2'] as $f) if (is_file("$root/$f")) touch("$root/$f", $base + $i);
    $r = (string)@file_get_contents("http://127.0.0.1:$port/probe.php");
    [$verdict, $reloads] = explode(' ', $r . ' ');
    if ($verdict !== ($alt ? 'ran' : 'blocked')) {
        if ($bad++ < 5) echo "request $i: got '$r'\n";
    }
    if ($i == (int)($n / 10) || $i == $n) $rss[$i] = rss($pid);
}
$secs = microtime(true) - $t0;
proc_terminate($srv);
proc_close($srv);
$keys = array_keys($rss);
printf("reload stress (%s database, reload_trial=%s): %d requests in %.1f s, %s reloads, %d wrong verdicts, server RSS %d kB after %d, %d kB after %d\n",
       getenv('VREX_STRESS_FORM'), getenv('VREX_STRESS_TRIAL'), $n, $secs, $reloads, $bad, $rss[$keys[0]], $keys[0], end($rss), $n);
$ok = $bad == 0 && (int)$reloads >= $n - 1;
if (!$valgrind && end($rss) - $rss[$keys[0]] > 4096) { echo "memory grew by more than 4 MB\n"; $ok = false; }
if ($valgrind) {
    $log = file_get_contents("$work/valgrind.log");
    copy("$work/valgrind.log", getenv('VREX_STRESS_BUILD') . '/php-tests/reload-stress-valgrind.log');
    // The server ends by a signal, so PHP's own startup allocations show up
    // as lost; count the loss records whose stack passes through vrex.
    $lost = 0;
    $records = 0;
    foreach (preg_split('/^==\d+== $/m', $log) as $rec) {
        if (preg_match('/([\d,]+) bytes in [\d,]+ blocks are (definitely|indirectly) lost/', $rec, $m) &&
            preg_match('/vrex/', $rec)) {
            $lost += (int)str_replace(',', '', $m[1]);
            $records++;
        }
    }
    $errors = preg_match_all('/^==\d+== (Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched)/m', $log);
    echo "valgrind: $lost bytes lost in $records records through vrex, $errors memory errors\n";
    if ($lost || $errors) { echo "full log: ", getenv('VREX_STRESS_BUILD'), "/php-tests/reload-stress-valgrind.log\n"; $ok = false; }
}
$failures = preg_grep('/failed/', file("$work/server.log"));
if ($failures) { echo "server log:\n", implode('', array_slice($failures, 0, 10)); $ok = false; }
exit($ok ? 0 : 1);
PHP
