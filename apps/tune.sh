# The tuning round trip, as an operator does it on a new site (sourced by
# apps/run.sh for an application that sets APP_TUNE=1): the walk-through in
# log mode on the example rules (examples/, which block benign steps of the
# application in block mode), the match lines of that run read by
# vrex-tune, the proposed exceptions applied to a copy of the rules source
# (the review step: every applied entry is printed), the copy compiled, and
# the same walk-through in block mode on each form of the tuned rules. Each
# step of the tuned runs must behave as it did without the extension.
#
# The forms it adds to an application's runs: log, tuned-region, tuned-pd.
# The three runs serve one site (the exceptions name scripts by path): its
# document root is VREX_APPS_TUNE_SITE (default /var/www/vrex-apps-tune-PORT,
# where a site usually is; the example rules block includes from /tmp),
# removed afterwards, and the rest of it is in $RUN/APP/tune-site. Their
# results go to $RUN/APP/FORM/results, and what the round trip makes (the
# log, the proposal, the tuned rules) to $RUN/APP/tune/.

TUNE_FORMS=(log tuned-region tuned-pd)
TUNE_SOURCES=examples
TUNE_WWW=()

# tune_www APP: sets APP_WWW to the round trip's document root for APP.
tune_www() {
  APP_WWW=${VREX_APPS_TUNE_SITE:-/var/www/vrex-apps-tune-$PORT}/$1
  TUNE_WWW+=("$APP_WWW")
}

# Removes the round trip's document roots (and their folder, when empty).
tune_cleanup() {
  local www
  for www in "${TUNE_WWW[@]}"; do
    rm -rf "$www"
    rmdir "$(dirname "$www")" 2>/dev/null || true
  done
}

# tune_settings FORM APP BUILD: exports the pool's extension settings for a
# form of the round trip. log: log mode on the example rules, compiled here
# into one data root with both forms (the pattern database is the one in
# force, as the packages install it); tuned-FORM: block mode on that form of
# the tuned rules.
tune_settings() {
  local form=$1 app=$2 build=$3 dir=$RUN/$2/tune
  mkdir -p "$dir"
  if [ "$form" = log ]; then
    "$build/bin/vrex-rulec" -q --form both -o "$dir/examples-root" \
      "$repo/$TUNE_SOURCES/dictionary.yaml" "$repo/$TUNE_SOURCES/rules.yaml" >"$dir/compile.log" 2>&1 ||
      { cat "$dir/compile.log" >&2; return 1; }
    vrex_apps_form block "$app" "$build" "$dir/examples-root/"
    VREX_INI=${VREX_INI/vrex.mode=block/vrex.mode=log}
  else
    vrex_apps_form block "$app" "$build" "$dir/root-${form#tuned-}/"
  fi
}

# tune_apply PROPOSAL RULES: pastes each false-positive entry of the
# proposal under the false_positives of the rule named above it in RULES (a
# copy of the rules source), as the proposal's comments say; prints every
# entry it applies. The whitelist part of the proposal is a rules source as
# written and is compiled beside RULES.
tune_apply() {
  local proposal=$1 rules=$2 entries=$2.entries
  # "rule ID<TAB>entry" for each false-positive entry, in the proposal's order.
  awk '/^# rule [0-9]+ / { rule = $3 }
       /^#     false_positives:$/ { want = 1; next }
       want && /^#       / { sub(/^#       /, ""); print rule "\t" $0; want = 0 }' \
    "$proposal" >"$entries"
  local id entry
  while IFS=$'\t' read -r id entry; do
    echo "  rule $id, false positive: $entry"
  done <"$entries"
  # Into the rule's false_positives, or a new false_positives after its id.
  awk -F'\t' 'NR == FNR { add[$1] = add[$1] "      " $2 "\n"; next }
    function flush() { if (rule != "" && (rule in add) && !done) printf "    false_positives:\n%s", add[rule]; done = 1 }
    /^  - id: [0-9]+/ { flush(); rule = $0; sub(/^  - id: /, "", rule); sub(/[^0-9].*/, "", rule); done = 0 }
    /^[^ #]/ { flush(); rule = "" }
    { print }
    /^    false_positives:/ && rule in add && !done { printf "%s", add[rule]; done = 1 }
    END { flush() }' "$entries" "$rules" >"$rules.new"
  mv "$rules.new" "$rules"
}

# tune_propose APP BUILD: vrex-tune on the log-mode run's PHP error log, the
# proposal applied to a copy of the example rules, compiled into both forms.
tune_propose() {
  local app=$1 build=$2 dir=$RUN/$1/tune log=$RUN/$1/tune/log-mode.log
  cp "$RUN/$app/tune-site/fpm/php-error.log" "$log"
  echo "apps: $app: vrex-tune on the log-mode run's match lines" >&2
  "$build/bin/vrex-tune" --app "$app" --rules "$repo/$TUNE_SOURCES/dictionary.yaml" \
    --rules "$repo/$TUNE_SOURCES/rules.yaml" -o "$dir/proposal.yaml" "$log" 2>"$dir/tune.err" ||
    { cat "$dir/tune.err" >&2; return 1; }
  cp "$repo/$TUNE_SOURCES/rules.yaml" "$dir/rules.yaml"
  tune_apply "$dir/proposal.yaml" "$dir/rules.yaml" >"$dir/applied"
  local form
  for form in region pd; do
    "$build/bin/vrex-rulec" -q --form "$form" -o "$dir/root-$form" \
      "$repo/$TUNE_SOURCES/dictionary.yaml" "$dir/rules.yaml" "$dir/proposal.yaml" \
      >"$dir/compile-$form.log" 2>&1 || { cat "$dir/compile-$form.log" >&2; return 1; }
  done
}

# tune_report APP: the round trip's counts; returns 1 when a step of a tuned
# run behaved differently from the run without the extension.
tune_report() {
  local app=$1 dir=$RUN/$1/tune off=$RUN/$1/off/results/steps status=0 form s_ok s_all logged
  echo
  echo "== Tuning round trip on $app: log mode on the example rules ($TUNE_SOURCES/), vrex-tune, block mode on the tuned rules"
  read -r s_ok s_all logged < <(awk -F'\t' 'NR == FNR { st[$1] = $2; mk[$1] = $3; next }
    { n++; if ($2 == st[$1] && $3 == mk[$1]) ok++; if ($4 != "-") lg++ }
    END { print ok + 0, n + 0, lg + 0 }' "$off" "$RUN/$app/log/results/steps")
  echo "log mode: $s_ok of $s_all steps as without the extension; $logged steps logged a match (block mode would have stopped them)"
  [ "$s_ok" = "$s_all" ] || status=1
  sed -n '2p' "$dir/proposal.yaml" | sed 's/^# /vrex-tune: /'
  local whitelist
  whitelist=$(sed -n '/^applications:/,/^# False positives/p' "$dir/proposal.yaml" | grep -E "^ +'" | sed 's/^ */  whitelist: /' || true)
  echo "applied to a copy of $TUNE_SOURCES/rules.yaml, after review: $(grep -c . <<<"$whitelist" || true) whitelist entries of application $app, $(grep -c . "$dir/applied" || true) false-positive entries"
  [ -z "$whitelist" ] || echo "$whitelist"
  cut -c1-240 "$dir/applied"
  for form in region pd; do
    read -r s_ok s_all < <(awk -F'\t' 'NR == FNR { st[$1] = $2; mk[$1] = $3; next }
      { n++; if ($2 == st[$1] && $3 == mk[$1] && $4 == "-") ok++ }
      END { print ok + 0, n + 0 }' "$off" "$RUN/$app/tuned-$form/results/steps")
    echo "block mode, tuned rules, $form: $s_ok of $s_all steps as without the extension"
    [ "$s_ok" = "$s_all" ] || status=1
    awk -F'\t' -v form="$form" 'NR == FNR { st[$1] = $2; mk[$1] = $3; next }
      !($2 == st[$1] && $3 == mk[$1] && $4 == "-") {
        printf "  %s: step %s: status %s (without: %s), marker %s (without: %s), %s\n",
          form, $1, $2, st[$1], $3, mk[$1], $4 }' "$off" "$RUN/$app/tuned-$form/results/steps"
  done
  echo "round trip: $(($(stat -c %Y "$RUN/$app/tuned-pd/results/steps") - $(stat -c %Y "$dir/compile.log"))) s (three walk-throughs, vrex-tune, two compiles)"
  return $status
}
