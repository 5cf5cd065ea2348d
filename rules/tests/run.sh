#!/usr/bin/env bash
# Checks the compiled default rule pack with vrex-check, in both database
# forms and in the data root the packages install:
#  1. cases.jsonl: attacks and their benign neighbours, each line a call for
#     vrex-check with "expect", the rule that must answer (0: none);
#  2. every WordPress file of bench/data/benign/wordpress-paths.txt as the
#     argument of include/require/fopen/file_get_contents, in /var/www/html
#     and in a document root under /tmp: no rule may match;
#  3. payloads of the public rule set's regression tests for the rules that
#     derive from it (bench/data/payloads/php-attacks.tsv).
#
#   bash rules/tests/run.sh VREX_CHECK RULES_BUILD_DIR SOURCE_DIR
set -euo pipefail
check=$1
out=$2
src=$3
here=$src/rules/tests
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

# Runs the calls of $1 on data root $2; prints "id rule" per call (rule 0:
# no match). vrex-check exits 1 when some call matched: no failure.
verdicts() {
  local status=0
  "$check" --root "$2" --batch "$1" >"$tmp/verdicts" 2>"$tmp/stderr" || status=$?
  if [ "$status" -gt 1 ]; then
    cat "$tmp/stderr" >&2
    return 1
  fi
  jq -r '"\(.id) \(if .matched == 1 then .rule_id else 0 end)"' "$tmp/verdicts"
}

# Compares "id rule" lines ($2) with "id expected description" lines ($3).
compare() {
  local what=$1 bad
  bad=$(join <(sort "$2") <(sort "$3") | awk '$2 != $3 {
      printf "  %s: got rule %s, expected %s:", $1, $2, $3
      for (i = 4; i <= NF; i++) printf " %s", $i
      printf "\n" }')
  local n_got n_want
  n_got=$(wc -l <"$2")
  n_want=$(wc -l <"$3")
  if [ -n "$bad" ] || [ "$n_got" != "$n_want" ]; then
    echo "FAIL $what ($n_got verdicts for $n_want calls)"
    echo "$bad"
    failed=1
  else
    echo "ok   $what: $n_want calls"
  fi
}

roots=(root-region root-pd root)

# 1. The case table.
jq -c 'del(.expect, .note)' "$here/cases.jsonl" >"$tmp/cases.calls"
jq -r '"\(.id) \(.expect) \(.function // "request-start") \(.params // [] | tostring | .[0:120] | gsub(" "; "_"))"' \
  "$here/cases.jsonl" >"$tmp/cases.want"
for r in "${roots[@]}"; do
  verdicts "$tmp/cases.calls" "$out/$r" >"$tmp/got"
  compare "cases.jsonl on $r" "$tmp/got" "$tmp/cases.want"
done

# 2. WordPress's own files as include and read arguments.
paths=$src/bench/data/benign/wordpress-paths.txt
jq -Rc --arg docroot /var/www/html '
  . as $p | ($p | sub("^/var/www/html"; $docroot)) as $q |
  ["include", "include_once", "require", "require_once", "file_get_contents"][] as $f |
  {id: "\($f):\($q)", function: $f, params: [$q], script: "\($docroot)/index.php"},
  {id: "fopen:\($q)", function: "fopen", params: [$q, "rb"], script: "\($docroot)/index.php"}
' "$paths" | sort -u -t'"' -k4,4 >"$tmp/wp.calls"
sed 's|/var/www/html|/tmp/site|g' "$tmp/wp.calls" >"$tmp/wp-tmp.calls"
for calls in wp wp-tmp; do
  jq -r '"\(.id) 0"' "$tmp/$calls.calls" >"$tmp/$calls.want"
  for r in root-region root-pd; do
    verdicts "$tmp/$calls.calls" "$out/$r" >"$tmp/got"
    compare "WordPress paths ($calls) on $r" "$tmp/got" "$tmp/$calls.want"
  done
done

# 3. Regression payloads of the public rule set (their test ids): session
# file names (933220) and wrappers (933140, 933200) as include arguments,
# file names (933110, 933111) as upload destinations, serialized objects
# (933170) for unserialize. The pack is wider than those
# rules where an include is concerned (every scheme, every lz77://), and
# narrower for unserialize: stdClass objects carry no code and pass.
jq -Rr 'select(startswith("933")) | split("\t") |
  .[2] |= (gsub("\\\\\\\\"; "\u0001") | gsub("\\\\n"; "\n") | gsub("\\\\r"; "\r") |
           gsub("\\\\t"; "\t") | gsub("\u0001"; "\\")) | @json' \
  "$src/bench/data/payloads/php-attacks.tsv" | jq -c '
  {id: .[0], rule: (.[0] | split("-")[0]), match: (.[1] == "1"), payload: .[2]} |
  if .rule == "933220" then
    {id, function: "include", params: [.payload], script: "/var/www/html/index.php",
     want: (if .match then "2001|2003" else "-2003" end)}
  elif .rule == "933140" or .rule == "933200" then
    {id, function: "include", params: [.payload], script: "/var/www/html/index.php", want: "1001|1002"}
  elif .rule == "933110" or .rule == "933111" then
    {id, function: "move_uploaded_file", params: ["/tmp/phpAbC123", "/var/www/html/uploads/\(.payload)"],
     script: "/var/www/html/index.php", want: (if .match then "5001" else "-5001" end)}
  elif .rule == "933170" then
    {id, function: "unserialize", params: [.payload], script: "/var/www/html/index.php",
     want: (if (.payload | test("[oOcC]:\\d+:\"(?![sS][tT][dD][cC][lL][aA][sS][sS]\")")) then "7001"
            else "-7001" end)}
  else empty end' >"$tmp/crs.all"
jq -c 'del(.want)' "$tmp/crs.all" >"$tmp/crs.calls"
for r in root-region root-pd; do
  verdicts "$tmp/crs.calls" "$out/$r" >"$tmp/got"
  # "-N": any verdict but rule N; "N|M": rule N or rule M.
  join <(sort "$tmp/got") <(jq -r '"\(.id) \(.want)"' "$tmp/crs.all" | sort) |
    awk '{ ok = ($3 ~ /^-/) ? ($2 != substr($3, 2)) : index("|" $3 "|", "|" $2 "|") > 0
           print $1, (ok ? "ok" : "got_" $2 "_expected_" $3) }' >"$tmp/crs.got"
  awk '{ print $1, "ok" }' "$tmp/crs.got" >"$tmp/crs.want"
  compare "public rule set payloads on $r" "$tmp/crs.got" "$tmp/crs.want"
done

# 4. Long benign values: plain prose (letters, spaces, commas, full stops;
# nothing a shell, a path or PHP code gives a meaning) of 1,500, 4,096 and
# 65,536 bytes as each argument of the functions the rules name. No rule may
# match, and none may run out of its regex budget: a rule whose pattern
# backtracks once per byte would block long benign values under the
# fail-closed limit policy.
jq -nc '
  ("The quick brown fox, a sly one, jumps over the lazy dog near the river bank. " * 900) as $prose |
  ["system", "exec", "shell_exec", "passthru", "popen", "proc_open", "eval", "assert",
   "include", "require_once", "file_get_contents", "fopen", "file_put_contents", "unserialize",
   "mail", "mb_send_mail", "error_log", "putenv", "ini_set", "fsockopen",
   "stream_socket_client", "copy", "rename", "move_uploaded_file"][] as $f |
  (1500, 4096, 65536) as $n | ($prose[0:$n]) as $t |
  {id: "\($f):\($n):first", function: $f, params: [$t], script: "/var/www/html/index.php"},
  {id: "\($f):\($n):second", function: $f, params: ["x", $t], script: "/var/www/html/index.php"},
  {id: "\($f):\($n):third", function: $f, params: ["a@example.com", "Hello", $t],
   script: "/var/www/html/index.php"}
' >"$tmp/long.calls"
jq -r '"\(.id) 0"' "$tmp/long.calls" >"$tmp/long.want"
for r in root-region root-pd; do
  "$check" --root "$out/$r" --batch "$tmp/long.calls" >"$tmp/long.verdicts" 2>"$tmp/stderr" || true
  jq -r '"\(.id) \(if .matched == 1 or .limit_reached == true then (.rule_id | tostring) + (if .limit_reached == true then "_limit" else "" end) else "0" end)"' \
    "$tmp/long.verdicts" >"$tmp/got"
  compare "long benign values on $r" "$tmp/got" "$tmp/long.want"
done

exit $failed
