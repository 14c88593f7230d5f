#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/check-layers on a planted tree: it names each violation in the portable core and each
# include that runs up the layers, and none of what the OS folders, the platform interfaces, the
# commands and the shell may do.
set -uo pipefail
check=${1:?path of scripts/check-layers}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/src/{storage,shell,account,voice,correction,windows,support,text,platform/linux,platform/posix,platform/win32}
printf '#include <gtk/gtk.h>\n' >"$tree/src/storage/gtk_in_core.cpp"
printf '#include "platform/linux/gtk_toolkit.h"\n' >"$tree/src/voice/os_folder_header.cpp"
printf '#ifdef _WIN32\n#endif\n' >"$tree/src/shell/win32_branch.cpp"
printf 'int f() { return mkstemp(nullptr); }\nint g() { return ::close(3); }\n' >"$tree/src/account/posix_call.cpp"
printf '#include <gtk/gtk.h>\n#include <X11/Xlib.h>\n' >"$tree/src/platform/linux/allowed.cpp"
printf '#include <unistd.h>\nint f() { return ::close(3); }\n' >"$tree/src/platform/posix/allowed.cpp"
printf '#ifdef _WIN32\n#endif\n' >"$tree/src/platform/allowed.h"
printf 'void h() { log_close(x); file.close(); ptr->write(1); my_fsync(2); }\n' \
  >"$tree/src/storage/clean.cpp"

# Includes up the layers, one of each rule, and what each rule lets through.
plant() { printf '#include "%s"\n' "$2" >"$tree/src/$1"; }
plant account/opens_a_window.cpp windows/popup.h
plant storage/opens_a_window.h windows/card_frame.h
plant platform/linux/feature_in_os_folder.cpp voice/voice.h
plant platform/win32/feature_in_os_folder.h storage/config.h
plant platform/feature_in_seam.h account/auth.h
plant support/feature_in_support.cpp correction/words.h
plant support/os_folder_in_support.cpp platform/win32_os/win32_text.h
plant text/support_in_text.cpp support/log.h
plant text/seam_in_text.h platform/files.h
plant windows/uses_the_shell.cpp shell/main.h
plant windows/speaks.cpp voice/voice.h
plant correction/speaks.cpp voice/voice_query.h
plant windows/runs_a_command.cpp correction/correction_command.h
plant windows/shows_a_diff.cpp correction/word_diff.h
plant voice/voice_query.h correction/correction_command.h
plant shell/hotkeys.h voice/voice_query.h
plant correction/correction_command.cpp windows/popup.h
plant voice/voice_query.cpp windows/auth_window.h
plant shell/main.cpp windows/card_frame.h
plant shell/hotkeys.cpp shell/main.h
plant windows/popup.cpp windows/card_frame.h
plant support/bridge.h platform/toolkit.h
plant text/text.cpp text/text.h
plant platform/linux/seam_user.cpp platform/audio_device.h

out=$(bash "$check" "$tree")
rc=$?
echo "$out"
fail=0
[ "$rc" -ne 0 ] || { echo "FAIL: exit status 0"; fail=1; }
# Each planted file under the rule it breaks: "rule heading|file".
reported=$(awk '/^[^ ].*:$/ { kind = substr($0, 1, length($0) - 1); next }
                { split($1, at, ":"); print kind "|" at[1] }' <<<"$out")
expected=(
  "OS or desktop header in the portable core|src/storage/gtk_in_core.cpp"
  "OS or desktop header in the portable core|src/voice/os_folder_header.cpp"
  "_WIN32 outside src/platform/|src/shell/win32_branch.cpp"
  "POSIX-only call in the portable core|src/account/posix_call.cpp"
  "windows/ included outside the commands and the shell|src/account/opens_a_window.cpp"
  "windows/ included outside the commands and the shell|src/storage/opens_a_window.h"
  "shell/ (the composition) included from below it|src/windows/uses_the_shell.cpp"
  "voice/ included outside the voice and the shell|src/windows/speaks.cpp"
  "voice/ included outside the voice and the shell|src/correction/speaks.cpp"
  "a command included by the windows|src/windows/runs_a_command.cpp"
  "feature folder included by src/platform/|src/platform/linux/feature_in_os_folder.cpp"
  "feature folder included by src/platform/|src/platform/win32/feature_in_os_folder.h"
  "feature folder included by src/platform/|src/platform/feature_in_seam.h"
  "src/support/ includes a feature or an OS folder|src/support/feature_in_support.cpp"
  "src/support/ includes a feature or an OS folder|src/support/os_folder_in_support.cpp"
  "src/text/ includes another part of the project|src/text/support_in_text.cpp"
  "src/text/ includes another part of the project|src/text/seam_in_text.h"
)
for e in "${expected[@]}"; do
  grep -qxF "$e" <<<"$reported" || { echo "FAIL: not reported: $e"; fail=1; }
done
grep -q "posix_call.cpp:2:" <<<"$out" || { echo "FAIL: the second POSIX call not reported"; fail=1; }
for f in allowed clean.cpp correction_command.cpp voice_query.cpp src/voice/voice_query.h: shell/main.cpp shell/hotkeys \
  windows/popup.cpp shows_a_diff.cpp \
  bridge.h text/text.cpp seam_user.cpp; do
  ! grep -q "$f" <<<"$out" || { echo "FAIL: $f reported"; fail=1; }
done
exit "$fail"
