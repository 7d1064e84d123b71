#!/usr/bin/env bash
# Checks what a platform library exports: PUBLIC (a demangled name, as a fixed text) must be
# among its dynamic symbols, and no defined code or data symbol may match INTERNAL (an extended
# regular expression for the library's internal names). Every offending symbol is listed.
# Usage: exports_check.sh LIBRARY PUBLIC INTERNAL
set -euo pipefail
library=$1 public=$2 internal=$3
symbols=$(nm -D --defined-only "$library" | c++filt)
if ! grep -q -F -- "$public" <<<"$symbols"; then
  echo "$library does not export $public" >&2
  exit 1
fi
# Weak and unique symbols (W, V, u) are template instances and inline functions' statics that
# every user may emit; the library's own code and data are T, D, B and R.
leaked=$(grep -E '^[0-9a-f]+ [TDBR] ' <<<"$symbols" | grep -E -- "$internal" || true)
if [ -n "$leaked" ]; then
  echo "$library exports internal symbols:" >&2
  echo "$leaked" >&2
  exit 1
fi
echo "$library exports $(grep -c -E '^[0-9a-f]+ [TDBR] ' <<<"$symbols") symbols of its own, none internal"
