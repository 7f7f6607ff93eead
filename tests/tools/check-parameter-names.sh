#!/usr/bin/env bash
# Lists the cases of every GoogleTest executable given and fails when a row of a parameterised table
# prints as the bytes of its object ("GetParam() = 56-byte object <…>") instead of by its name, as
# such a row then does in every failure, in the test list and in the logs.
set -uo pipefail
failed=0
for executable in "$@"; do
  if ! listing=$("$executable" --gtest_list_tests); then
    echo "$executable: cannot list its tests"
    failed=1
    continue
  fi
  unnamed=$(grep -E 'GetParam\(\) = [0-9]+-byte object' <<<"$listing")
  if [ -n "$unnamed" ]; then
    echo "$(basename "$executable"): rows without a name (give the row type a PrintTo):"
    echo "$unnamed"
    failed=1
  fi
done
exit "$failed"
