#!/usr/bin/env bash
# Fails when a C++ source of the tree differs from the project's style (.clang-format), naming
# each place. The sources are git's: tracked files and new ones not ignored, so a file that
# is not committed yet is checked too. Usage: scripts/check-format.sh [CLANG_FORMAT]
set -euo pipefail
format=${1:-clang-format-14}
cd "$(dirname "${BASH_SOURCE[0]}")/.."
files=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] && files+=("$f")   # a tracked file deleted but not yet committed is gone
done < <(git ls-files -z --cached --others --exclude-standard --deduplicate -- '*.cpp' '*.h')
if [ ${#files[@]} -eq 0 ]; then
  echo "no C++ sources found: not a git checkout?" >&2
  exit 1
fi
if ! printf '%s\0' "${files[@]}" | xargs -0 "$format" --dry-run --Werror; then
  echo "format with: $format -i <file>" >&2
  exit 1
fi
echo "${#files[@]} files follow .clang-format"
