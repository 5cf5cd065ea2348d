#!/usr/bin/env bash
# The extension in php-fpm behind nginx (scripts/fpm/fpm.sh), a static pool
# of 8 workers sharing one database, the master loading the extension:
#
# 1. Reload under load: REQUESTS requests (default 20000) from 8 concurrent
#    connections while the database is replaced SWAPS times (default 100,
#    spread evenly; installed by rename) by one that gives the other verdict.
#    Every response names the worker, the signature of its database and the
#    verdict it gave: a verdict that does not belong to the signature is a
#    request judged by a database other than the one it reports (half
#    loaded, or mixed). At the end every worker must report the last one.
# 2. Memory of the pool: the summed proportional set size (Pss) of the 8
#    workers against one worker's resident set, and the database mapping's
#    share in each (region form: the mmap dump is shared by all).
# 3. Graceful reloads: CYCLES (default 1000) SIGUSR2 to the master, each
#    waited for until 8 new workers run; the master's RSS and the workers'
#    summed Pss after the 10th and after the last must stay flat.
#
#   [FORM=region|pd] [REQUESTS=N] [SWAPS=N] [CYCLES=N] [PORT=N]
#     php/tests/stress/fpm-stress.sh [BUILD_DIR]
#
# nginx listens on a Unix socket in the run directory, or on 127.0.0.1:PORT
# when PORT is set.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=$(cd "${1:-build}" && pwd -P)
form=${FORM:-region}
requests=${REQUESTS:-20000}
swaps=${SWAPS:-100}
cycles=${CYCLES:-1000}
work=$(mktemp -d)
if [ -n "${PORT:-}" ]; then export LISTEN=127.0.0.1:$PORT; else export LISTEN=unix:$work/http.sock; fi
# shellcheck source=../../../scripts/fpm/fpm.sh
source scripts/fpm/fpm.sh
export RUN_DIR=$work/run DOCROOT=$work/doc BUILD=$build WORKERS=8
cleanup() {
  vrex_fpm_stop || true
  rm -rf "$work"
}
trap cleanup EXIT

bash php/tests/make-data-root.sh "$build" "$work/src" "$work/tests" "$form" >/dev/null
mkdir -p "$work/root" "$DOCROOT"
cp -a "$work/src/." "$work/root/"
rm -rf "$work/root/alt"
# The probe: shell metacharacters are blocked by the first database (sig
# 20260101) and allowed by the other (20260202).
cat >"$DOCROOT/probe.php" <<'PHP'
<?php
try { system("true; true"); $v = "ran"; } catch (Error $e) { $v = "blocked"; }
echo getmypid(), " ", vrex_status()["signature"], " ", $v, "\n";
PHP
VREX_INI=$(printf 'vrex.data_root=%s/root/\nvrex.reload_interval=0\n' "$work") vrex_fpm_start

master=$(cat "$RUN_DIR/fpm.pid")
export VREX_STRESS_WORK=$work VREX_STRESS_REQUESTS=$requests VREX_STRESS_SWAPS=$swaps VREX_STRESS_LISTEN=$LISTEN
php -n <<'PHP'
<?php
$work = getenv('VREX_STRESS_WORK');
$n = (int)getenv('VREX_STRESS_REQUESTS');
$swaps = max(1, (int)getenv('VREX_STRESS_SWAPS'));
$listen = getenv('VREX_STRESS_LISTEN');
$addr = str_starts_with($listen, 'unix:') ? 'unix://' . substr($listen, 5) : "tcp://$listen";
const WANT = ['20260101' => 'blocked', '20260202' => 'ran'];

function install(string $from, string $to): void {
    static $t = 0;
    $t = max($t + 1, time());
    foreach (['.rules', '.rulesdump', '.rules.v2'] as $f) {
        if (!is_file("$from/$f")) continue;
        copy("$from/$f", "$to/$f.tmp");
        touch("$to/$f.tmp", $t); // newer than what is loaded, whole seconds
        rename("$to/$f.tmp", "$to/$f");
    }
}

// $count requests over 8 connections at a time (HTTP/1.0, one request a
// connection); calls $each(body) for every response.
function load(string $addr, int $count, callable $each, ?callable $tick = null): int {
    $open = [];
    $buf = [];
    $sent = $done = $errors = 0;
    $deadline = microtime(true) + 600;
    while ($done < $count) {
        while (count($open) < 8 && $sent < $count) {
            $s = @stream_socket_client($addr, $errno, $errstr, 10);
            if (!$s) { $errors++; $sent++; $done++; continue; }
            fwrite($s, "GET /probe.php HTTP/1.0\r\nHost: localhost\r\n\r\n");
            stream_set_blocking($s, false);
            $open[(int)$s] = $s;
            $buf[(int)$s] = '';
            $sent++;
        }
        if (!$open) break;
        $r = array_values($open);
        $w = $e = null;
        if (@stream_select($r, $w, $e, 10) === false || microtime(true) > $deadline) {
            fwrite(STDERR, "fpm-stress: the load did not finish in time\n");
            exit(1);
        }
        foreach ($r as $s) {
            $chunk = fread($s, 65536);
            if ($chunk !== '' && $chunk !== false) { $buf[(int)$s] .= $chunk; continue; }
            if (!feof($s)) continue;
            $resp = $buf[(int)$s];
            fclose($s);
            unset($open[(int)$s], $buf[(int)$s]);
            $done++;
            [$head, $body] = explode("\r\n\r\n", $resp, 2) + ['', ''];
            if (!str_starts_with($head, 'HTTP/1.1 200')) $errors++;
            $each($body);
            if ($tick) $tick($done);
        }
    }
    return $errors;
}

$alt = false;
$wrong = 0;
$seen = [];   // worker pid => signatures it reported
$bysig = [];
$every = max(1, intdiv($n, $swaps + 1));
$t0 = microtime(true);
$errors = load($addr, $n, function (string $body) use (&$wrong, &$seen, &$bysig) {
    [$pid, $sig, $verdict] = explode(' ', trim($body)) + ['', '', ''];
    if ((WANT[$sig] ?? null) !== $verdict) {
        if ($wrong++ < 5) echo "wrong: '", trim($body), "'\n";
        return;
    }
    $seen[$pid][$sig] = true;
    $bysig[$sig] = ($bysig[$sig] ?? 0) + 1;
}, function (int $done) use (&$alt, $every, $swaps, $work) {
    static $installed = 0;
    if ($done % $every === 0 && $installed < $swaps) {
        $alt = !$alt;
        install($alt ? "$work/src/alt" : "$work/src", "$work/root");
        $installed++;
    }
});
$secs = microtime(true) - $t0;
// Every worker answers with the last database installed.
$last = $alt ? '20260202' : '20260101';
sleep(1);
$final = [];
$errors += load($addr, 400, function (string $body) use (&$final) {
    [$pid, $sig] = explode(' ', trim($body)) + ['', ''];
    $final[$pid] = $sig;
});
$stale = array_filter($final, fn($s) => $s !== $last);
printf("reload under load: %d requests in %.1f s (%.0f/s) over %d workers, %d database replacements, %d failed, %d wrong verdicts; verdicts by signature: %s; workers that saw both databases: %d; after the last replacement %d of %d workers answered, %d with an older database\n",
       $n, $secs, $n / $secs, count($seen), $swaps, $errors, $wrong, json_encode($bysig),
       count(array_filter($seen, fn($s) => count($s) == 2)), count($final), 8, count($stale));
exit($errors || $wrong || $stale || count($final) < 8 ? 1 : 0);
PHP

# kB of Pss (all mappings) of PID, and of its mappings of the database files.
pss() { awk '/^Pss:/ { s += $2 } END { print s + 0 }' "/proc/$1/smaps_rollup"; }
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
db_map() { # PID FIELD: the field (Rss/Pss) summed over mappings of files in the data root
  awk -v root="$work/root/" -v field="$2:" '
    /^[0-9a-f]+-[0-9a-f]+ / { inroot = index($0, root) > 0 }
    inroot && $1 == field { s += $2 }
    END { print s + 0 }' "/proc/$1/smaps"
}
warm() { for ((i = 0; i < 64; i++)); do vrex_fpm_get /probe.php >/dev/null; done; }
pool_pss() { local s=0 p; for p in $(vrex_fpm_workers); do s=$((s + $(pss "$p"))); done; echo "$s"; }

warm
sum=0 dbsum=0 one="" onedb=""
for p in $(vrex_fpm_workers); do
  sum=$((sum + $(pss "$p")))
  dbsum=$((dbsum + $(db_map "$p" Pss)))
  [ -n "$one" ] || { one=$(rss "$p"); onedb=$(db_map "$p" Rss); }
done
echo "pool memory ($form database): 8 workers' summed Pss $sum kB; one worker's RSS $one kB (8 x RSS = $((8 * one)) kB); database mappings: summed Pss $dbsum kB, one worker's RSS $onedb kB"

first=$((cycles < 10 ? cycles : 10))
m10="" p10="" fd10=""
t0=$(date +%s)
for ((c = 1; c <= cycles; c++)); do
  vrex_fpm_reload
  if [ "$c" -eq "$first" ] || [ "$c" -eq "$cycles" ]; then
    warm
    m=$(rss "$master") p=$(pool_pss) fd=$(ls "/proc/$master/fd" | wc -l)
    [ "$c" -eq "$first" ] && { m10=$m p10=$p fd10=$fd; }
  fi
done
t=$(($(date +%s) - t0))
echo "graceful reloads: $cycles SIGUSR2 in $t s; master RSS $m10 kB after $first, $m kB after $cycles; workers' summed Pss $p10 kB after $first, $p kB after $cycles; master fds $fd10 / $fd"
status=0
[ $((m - m10)) -le 2048 ] || { echo "fpm-stress: the master grew by more than 2 MB"; status=1; }
[ $((p - p10)) -le 8192 ] || { echo "fpm-stress: the workers grew by more than 8 MB"; status=1; }
[ "$fd" -le "$fd10" ] || { echo "fpm-stress: the master holds more file descriptors"; status=1; }
if grep -q 'failed\|not checked' "$RUN_DIR/php-error.log"; then
  grep -h 'failed\|not checked' "$RUN_DIR/php-error.log" | head -5
  status=1
fi
exit $status
