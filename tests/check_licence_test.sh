#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/check-licence on a planted tree: it names each source and script without the licence line
# (whatever the kind of file and wherever a script's #! puts it) and none of the data files.
set -uo pipefail
check=${1:?path of scripts/check-licence}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{src,scripts,cmake,pages,tests/fuzz/corpus/words}
id='SPDX-License-Identifier: GPL-3.0-or-later'
printf '// %s\n// A module.\nint f();\n' "$id" >"$tree/src/named.h"
printf '// A module.\nint f();\n' >"$tree/src/unnamed.cpp"
printf '#!/usr/bin/env bash\n# %s\necho hi\n' "$id" >"$tree/scripts/named-script"
printf '#!/usr/bin/env python3\nprint(1)\n' >"$tree/scripts/unnamed-script"
printf '# %s\nset(A 1)\n' "$id" >"$tree/cmake/named.cmake"
printf 'set(A 1)\n' >"$tree/cmake/unnamed.cmake"
printf 'project(x)\n' >"$tree/CMakeLists.txt"
printf '<!doctype html>\n<!-- %s -->\n<html></html>\n' "$id" >"$tree/pages/named.html"
printf ':root { --a: 1; }\n' >"$tree/pages/unnamed.css"
printf 'teh cat\n' >"$tree/tests/fuzz/corpus/words/data"
printf '\x89PNG\r\n\x1a\n\0\0' >"$tree/pages/image.png"
printf 'a list of words\n' >"$tree/tests/words.list"

out=$(bash "$check" "$tree" 2>&1)
rc=$?
echo "$out"
fail=0
[ "$rc" -ne 0 ] || { echo "FAIL: exit status 0"; fail=1; }
for f in src/unnamed.cpp scripts/unnamed-script cmake/unnamed.cmake CMakeLists.txt pages/unnamed.css; do
  grep -qxF "  $f" <<<"$out" || { echo "FAIL: $f not reported"; fail=1; }
done
for f in src/named.h scripts/named-script cmake/named.cmake pages/named.html pages/image.png \
  tests/fuzz/corpus/words/data tests/words.list; do
  ! grep -qxF "  $f" <<<"$out" || { echo "FAIL: $f reported"; fail=1; }
done
! grep -q "warning" <<<"$out" || { echo "FAIL: a warning on the way"; fail=1; }
exit "$fail"
