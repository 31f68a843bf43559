#!/usr/bin/env bash
# Every dynamic symbol of the library is a function declared BRIVANE_API in the public header, and
# every such function is exported.
set -euo pipefail
lib="$1"
header="$2"
declared=$(tr '\n' ' ' < "$header" | grep -oE 'BRIVANE_API[^;{]*\(' | grep -oE 'brivane_[A-Za-z0-9_]+[[:space:]]*\($' \
  | sed -E 's/[[:space:]]*\($//' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' | sort -u)
status=0
extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
if [ -n "$extra" ]; then echo "exported but not declared:"; echo "$extra"; status=1; fi
if [ -n "$missing" ]; then echo "declared but not exported:"; echo "$missing"; status=1; fi
[ $status -eq 0 ] && echo "$(echo "$declared" | wc -l) functions exported, all declared"
exit $status
