#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Clears the link time in a PE file's COFF header (strip writes the current time there), so that
# the same sources give the same executable. Usage: pe-clear-timestamp.sh FILE.exe
set -eu
header=$(od -An -t u4 -j 60 -N 4 "$1" | tr -d ' ')
# "PE\0\0", then Machine (2 bytes) and NumberOfSections (2 bytes), then TimeDateStamp.
printf '\000\000\000\000' | dd of="$1" bs=1 seek=$((header + 8)) conv=notrunc status=none
