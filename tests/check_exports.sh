#!/usr/bin/env bash
# Checks the dynamic symbol table of libvrex.so: every function declared
# VREX_API in the public headers is exported, and nothing else is (no C++
# internals, no internal engine functions).
# (grep -q reads here-strings, not pipes: with pipefail an early exit of grep
# would fail the writer of the pipe with SIGPIPE.)
set -euo pipefail
lib=$1
src=$2

exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^VREX_1$' | sort -u)

status=0
unexpected=$(echo "$exported" | grep -v -E '^(vrex_|brp_|map_|mmapdumpfile_free$|stat_wrap$)' || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exported symbols:"; echo "$unexpected"; status=1
fi

declared=$(grep -h -E '^VREX_API ' "$src"/engine/vrex.h "$src"/shared-storage/*.h |
  sed -E 's/^VREX_API [^(]*[^a-z0-9_]([a-z_][a-z0-9_]*)\(.*/\1/' | sort -u)
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
if [ -n "$missing" ]; then
  echo "declared but not exported:"; echo "$missing"; status=1
fi

# The algorithm-0 implementation behind every checked region operation.
for op in malloc free realloc calloc free_null realloc_null get_next_region_info \
    return_allocation_picture get_next_elem get_free get_inuse return_allocation_stdout \
    make_pointers_table get_pointer_with_number set_pointer_to_number malloc_init; do
  if ! grep -qx "brp_${op}_1" <<<"$exported"; then
    echo "region implementation not exported: brp_${op}_1"; status=1
  fi
done

for internal in vrex_wl_item_comp vrex_load_script_rules vrex_get_script_rules \
    vrex_reset_script_rules vrex_script_default_recognizer vrex_default_recognizer_rule_match \
    vrex_check_exclude_list vrex_target_detection_by_map_reverse \
    vrex_target_fpa_postivie_detection_by_map_reverse vrex_check_mail_heuristic \
    vrex_precheck_param_fop vrex_precheck_script_ext vrex_check_fp_inner match_rules; do
  if grep -qx "$internal" <<<"$exported"; then
    echo "internal function exported: $internal"; status=1
  fi
done
[ $status -eq 0 ] && echo "exports ok: $(echo "$exported" | wc -l) symbols"
exit $status
