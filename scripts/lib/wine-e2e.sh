# End to end under Wine: the real wrenfold.exe with a stored session in auto mode, against the fake
# backend (a Linux process on 127.0.0.1), correcting a selection in Wine's own notepad. Sourced by
# scripts/test.d/60-windows-wine inside its private Wine; uses its `check`, WIN, ROAMING and
# WF_FAKE_BACKEND_BIN. Sets WF_E2E_START_SECONDS (start to hotkeys registered).

e2e_wait() {  # e2e_wait SECONDS COMMAND...: polls every 0.1 s
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

wine_e2e() {
  local dir="$WF_WINE_RESULTS/e2e"
  mkdir -p "$dir"
  local e2e_pids=()
  local token="e2e-access-token"

  echo "{\"accept_tokens\": [\"$token\"]}" >"$dir/scenario.json"
  "$WF_FAKE_BACKEND_BIN" --port-file "$dir/port" --scenario "$dir/scenario.json" --log >"$dir/backend.log" 2>&1 &
  e2e_pids+=($!)
  e2e_wait 10 test -s "$dir/port" || { check "fake backend started" false; return; }
  local port
  port=$(cat "$dir/port")

  # A stored session that the fake accepts, and auto mode.
  mkdir -p "$ROAMING/Wrenfold"
  printf '{\r\n  "access_token": "%s",\r\n  "refresh_token": "e2e-refresh",\r\n  "expires_at": %s,\r\n  "email": "reader@example.com"\r\n}' \
    "$token" "$(($(date +%s) + 86400))" >"$ROAMING/Wrenfold/auth.json"
  printf '{\r\n  "correction_mode": "auto",\r\n  "voice_auto_fix": true,\r\n  "hotkey_check": "ctrl+alt+d",\r\n  "hotkey_voice": "ctrl+alt+v"\r\n}' \
    >"$ROAMING/Wrenfold/settings.json"

  # Wine's notepad with the text, and something else on the clipboard.
  printf 'I recieve teh letter.' >"$dir/note.txt"
  wine notepad "Z:$dir/note.txt" >/dev/null 2>&1 &
  e2e_pids+=($!)
  local note=""
  e2e_wait 20 bash -c "xdotool search --name 'note.txt' >/dev/null 2>&1" && note=$(xdotool search --name 'note.txt' | head -1)
  check "notepad opened" test -n "$note"
  printf 'old clipboard' | xclip -selection clipboard -i -quiet >/dev/null 2>&1 &
  e2e_pids+=($!)

  local started
  started=$(date +%s.%N)
  # The packaged build writes its output to wrenfold.log in the data folder.
  local log="$ROAMING/Wrenfold/wrenfold.log"
  printf 'an earlier start\r\n' >"$log"
  SUPABASE_URL="http://127.0.0.1:$port" SUPABASE_ANON_KEY=fake-anon-key wine "$WIN/wrenfold.exe" >"$dir/console.out" 2>&1 &
  local wf=$!
  e2e_wait 30 grep -q "Hotkeys: " "$log"
  WF_E2E_START_SECONDS=$(awk -v a="$(date +%s.%N)" -v b="$started" "BEGIN { printf \"%.3f\", a - b }")
  check "starts signed in from the stored session" grep -q "Signed in as reader@example.com" "$log"
  check "registers the hotkeys" grep -q "Hotkeys: ctrl+alt+d -> correction, ctrl+alt+v -> voice question" "$log"
  check "starts in auto mode" grep -q "Mode: auto" "$log"
  check "the log file is appended to" bash -c "head -1 '$log' | grep -q 'an earlier start'"
  check "log lines end in CR LF" bash -c "grep -q \$'Running.\\r\$' '$log'"
  echo "  wrenfold.exe: $WF_E2E_START_SECONDS s from start to hotkeys registered"

  # The user selects the text in notepad and presses the hotkey on that window.
  xdotool key --window "$note" ctrl+a 2>/dev/null
  sleep 0.3
  xdotool key --window "$note" ctrl+alt+d 2>/dev/null
  check "the correction reached the backend" e2e_wait 15 grep -q "/functions/v1/correct" "$dir/backend.log"
  check "logs the replacement" e2e_wait 15 grep -q "I receive the letter." "$log"
  sleep 1
  xdotool key --window "$note" ctrl+s 2>/dev/null
  check "the corrected text replaced the selection" e2e_wait 10 bash -c "[ \"\$(cat '$dir/note.txt')\" = 'I receive the letter.' ]"
  check "the old clipboard came back" bash -c "[ \"\$(timeout 5 xclip -selection clipboard -o 2>/dev/null)\" = 'old clipboard' ]"

  # A second start: the message box, then exit 0 once it is dismissed.
  wine "$WIN/wrenfold.exe" >"$dir/second.out" 2>&1 &
  local second=$!
  local box=""
  e2e_wait 20 bash -c "xdotool search --name '^Wrenfold\$' >/dev/null 2>&1" && box=$(xdotool search --name '^Wrenfold$' | head -1)
  check "a second start shows the message box" test -n "$box"
  [ -n "$box" ] && xdotool key --window "$box" Return 2>/dev/null
  local rc=124
  if timeout 20 tail --pid="$second" -f /dev/null; then wait "$second"; rc=$?; fi
  check "the second start exits 0" test "$rc" -eq 0
  check "the second start says so" grep -q "Already running" "$dir/second.out"
  check "the first start's log got nothing from the second" bash -c "! grep -q 'Already running' '$log'"

  # Quit from the tray menu: the last item.
  check "the tray menu opens and Quit is chosen" wine "$WIN/tray_click.exe" "WrenfoldThread_tray Wrenfold" last
  rc=124
  if timeout 20 tail --pid="$wf" -f /dev/null; then wait "$wf"; rc=$?; fi
  check "Quit ends the process with 0" test "$rc" -eq 0

  for pid in "${e2e_pids[@]}" "$wf" "${second:-}"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null; done
  for pid in "${e2e_pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$ROAMING/Wrenfold"
  [ -n "${WF_E2E_START_SECONDS:-}" ] && echo "$WF_E2E_START_SECONDS" >"$WF_WINE_RESULTS/start-seconds"
}
