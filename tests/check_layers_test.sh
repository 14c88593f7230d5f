#!/usr/bin/env bash
# scripts/check-layers on a planted tree: it names each violation in the portable core and none of
# what the OS folders and the platform interfaces may do.
set -uo pipefail
check=${1:?path of scripts/check-layers}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/src/{storage,shell,account,voice,platform/linux,platform/posix}
printf '#include <gtk/gtk.h>\n' >"$tree/src/storage/gtk_in_core.cpp"
printf '#include "platform/linux/gtk_toolkit.h"\n' >"$tree/src/voice/os_folder_header.cpp"
printf '#ifdef _WIN32\n#endif\n' >"$tree/src/shell/win32_branch.cpp"
printf 'int f() { return mkstemp(nullptr); }\nint g() { return ::close(3); }\n' >"$tree/src/account/posix_call.cpp"
printf '#include <gtk/gtk.h>\n#include <X11/Xlib.h>\n' >"$tree/src/platform/linux/allowed.cpp"
printf '#include <unistd.h>\nint f() { return ::close(3); }\n' >"$tree/src/platform/posix/allowed.cpp"
printf '#ifdef _WIN32\n#endif\n' >"$tree/src/platform/allowed.h"
printf 'void h() { log_close(x); file.close(); ptr->write(1); my_fsync(2); }\n' \
  >"$tree/src/storage/clean.cpp"

out=$(bash "$check" "$tree")
rc=$?
echo "$out"
fail=0
[ "$rc" -ne 0 ] || { echo "FAIL: exit status 0"; fail=1; }
for f in gtk_in_core.cpp os_folder_header.cpp win32_branch.cpp "posix_call.cpp:1" "posix_call.cpp:2"; do
  grep -q "$f" <<<"$out" || { echo "FAIL: $f not reported"; fail=1; }
done
for f in allowed clean.cpp; do
  ! grep -q "$f" <<<"$out" || { echo "FAIL: $f reported"; fail=1; }
done
exit "$fail"
