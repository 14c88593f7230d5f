# SPDX-License-Identifier: GPL-3.0-or-later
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

  # The hotkey held down for a while, as slow hands do, over the (now correct) text: its key repeats,
  # and none of the repeats may reach the document once the copy has released the modifiers. Held
  # through the X server (not sent to the window) so that it repeats.
  xset r on 2>/dev/null
  xset r rate 200 30 2>/dev/null
  xdotool windowactivate "$note" 2>/dev/null
  sleep 0.3
  xdotool key ctrl+a 2>/dev/null
  sleep 0.3
  local heard_before
  heard_before=$(grep -c "No changes needed\|Replaced:" "$log")
  xdotool keydown ctrl+alt+d 2>/dev/null
  sleep 1.2
  xdotool keyup d 2>/dev/null
  xdotool keyup alt ctrl 2>/dev/null
  check "the held hotkey ran the command" e2e_wait 15 bash -c "[ \$(grep -c 'No changes needed\|Replaced:' '$log') -gt $heard_before ]"
  sleep 1
  xdotool key --window "$note" ctrl+s 2>/dev/null
  sleep 0.5
  check "holding the hotkey typed nothing into the text" bash -c "[ \"\$(cat '$dir/note.txt')\" = 'I receive the letter.' ]"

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

# A new user's road from the installer alone, with nothing on the Linux side answering: the app
# installed silently starts with the default backend address, starts the offline service it was
# installed with, cannot show its sign-in window (no WebView2 Runtime under Wine) and says so; an
# account made through that service's API becomes the stored session, and the next start corrects
# in notepad through the service it started again, which ends with the app. Uses SETUP, APPDIR,
# ROAMING, LOCAL and the build's default anonymous key; sets WF_E2E_SERVICE_SECONDS.
wine_e2e_installed() {
  local dir="$WF_WINE_RESULTS/e2e-installed"
  mkdir -p "$dir"
  local pids=()
  local key
  key=$(sed -n 's/^WRENFOLD_DEFAULT_ANON_KEY:STRING=//p' build-windows/CMakeCache.txt)
  local service="http://127.0.0.1:54321"
  answers() { curl -s -o /dev/null --max-time 2 "$service/" 2>/dev/null; }
  # The service's processes of this Wine prefix only.
  service_pids() {
    local p
    for p in $(pgrep -f 'wrenfold-local-backend\.exe'); do
      tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$p"
    done
  }
  rm -rf "$ROAMING/Wrenfold" "$LOCAL/Wrenfold/backend"
  check "nothing answers on the default address" bash -c "! curl -s -o /dev/null --max-time 2 $service/"
  check "installs silently with the default pages" timeout 120 wine "$SETUP" /S
  local log="$ROAMING/Wrenfold/wrenfold.log"

  # First start: no session. The service comes up; the sign-in window cannot open, which is told.
  local started
  started=$(date +%s.%N)
  env -u SUPABASE_URL -u SUPABASE_ANON_KEY wine "$APPDIR/wrenfold.exe" >"$dir/first.out" 2>&1 &
  local first=$!
  pids+=("$first")
  # A bound for a loaded machine; the time it took is printed below.
  check "the app started the offline service" e2e_wait 180 answers
  WF_E2E_SERVICE_SECONDS=$(awk -v a="$(date +%s.%N)" -v b="$started" "BEGIN { printf \"%.3f\", a - b }")
  echo "  the offline service answered $WF_E2E_SERVICE_SECONDS s after the app's start"
  check "the log says where the service came from" e2e_wait 10 grep -q "The offline service answers at $service" "$log"
  check "its data are in the local application data folder" e2e_wait 10 test -f "$LOCAL/Wrenfold/backend/backend.sqlite3"
  local box=""
  e2e_wait 30 bash -c "xdotool search --name '^Wrenfold\$' >/dev/null 2>&1" && box=$(xdotool search --name '^Wrenfold$' | head -1)
  check "a box says that the windows cannot be shown" test -n "$box"

  # An account through the service the app started, kept as the session of the next start.
  local answer
  answer=$(curl -s --max-time 30 -X POST "$service/auth/v1/signup" -H "apikey: $key" -H 'Content-Type: application/json' \
    -d '{"email":"new.reader@example.com","password":"correct-horse-battery"}')
  echo "$answer" >"$dir/signup.json"
  local access refresh
  access=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])' <"$dir/signup.json" 2>/dev/null)
  refresh=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["refresh_token"])' <"$dir/signup.json" 2>/dev/null)
  check "sign-up through the service the app started" test -n "$access"

  # "No" on the box (the download page is not opened): the app ends with a failure, and the service
  # it started with it.
  [ -n "$box" ] && xdotool key --window "$box" n 2>/dev/null
  local rc=124
  if timeout 30 tail --pid="$first" -f /dev/null; then wait "$first"; rc=$?; fi
  check "without a way to sign in the app ends with 1" test "$rc" -eq 1
  check "the log says the sign-in window cannot open" grep -q "The sign-in window cannot open" "$log"
  check "the service ended with the app" e2e_wait 20 bash -c "! curl -s -o /dev/null --max-time 2 $service/"

  mkdir -p "$ROAMING/Wrenfold"
  printf '{\r\n  "access_token": "%s",\r\n  "refresh_token": "%s",\r\n  "expires_at": %s,\r\n  "email": "new.reader@example.com"\r\n}' \
    "$access" "$refresh" "$(($(date +%s) + 3000))" >"$ROAMING/Wrenfold/auth.json"
  printf '{\r\n  "correction_mode": "auto",\r\n  "voice_auto_fix": true,\r\n  "hotkey_check": "ctrl+alt+d",\r\n  "hotkey_voice": "ctrl+alt+v"\r\n}' \
    >"$ROAMING/Wrenfold/settings.json"

  # Second start: signed in, the service started again, a correction in notepad through it.
  printf 'I recieve teh letter.' >"$dir/note.txt"
  wine notepad "Z:$dir/note.txt" >/dev/null 2>&1 &
  pids+=($!)
  local note=""
  e2e_wait 20 bash -c "xdotool search --name 'note.txt' >/dev/null 2>&1" && note=$(xdotool search --name 'note.txt' | head -1)
  check "notepad opened" test -n "$note"
  printf 'old clipboard' | xclip -selection clipboard -i -quiet >/dev/null 2>&1 &
  pids+=($!)
  : >"$log"
  env -u SUPABASE_URL -u SUPABASE_ANON_KEY wine "$APPDIR/wrenfold.exe" >"$dir/second.out" 2>&1 &
  local wf=$!
  pids+=("$wf")
  check "signed in from the stored session" e2e_wait 60 grep -q "Signed in as new.reader@example.com" "$log"
  check "the hotkeys are registered" e2e_wait 30 grep -q "Hotkeys: " "$log"
  check "the service was started again" e2e_wait 60 answers
  local service_pid
  service_pid=$(service_pids | head -1)
  xdotool key --window "$note" ctrl+a 2>/dev/null
  sleep 0.3
  xdotool key --window "$note" ctrl+alt+d 2>/dev/null
  check "logs the replacement" e2e_wait 30 grep -q "I receive the letter." "$log"
  sleep 1
  xdotool key --window "$note" ctrl+s 2>/dev/null
  check "the offline correction replaced the selection" e2e_wait 10 bash -c "[ \"\$(cat '$dir/note.txt')\" = 'I receive the letter.' ]"
  check "the old clipboard came back" bash -c "[ \"\$(timeout 5 xclip -selection clipboard -o 2>/dev/null)\" = 'old clipboard' ]"

  check "the tray menu opens and Quit is chosen" wine "$WIN/tray_click.exe" "WrenfoldThread_tray Wrenfold" last
  rc=124
  if timeout 30 tail --pid="$wf" -f /dev/null; then wait "$wf"; rc=$?; fi
  check "Quit ends the app with 0" test "$rc" -eq 0
  check "the service the app started has ended" e2e_wait 20 bash -c "! curl -s -o /dev/null --max-time 2 $service/"
  if [ -n "$service_pid" ]; then
    check "its process is gone" e2e_wait 20 bash -c "! kill -0 $service_pid 2>/dev/null"
  fi
  check "the log says it was stopped" grep -q "Stopped the offline service." "$log"

  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  timeout 60 wine "$APPDIR/uninstall.exe" /S >/dev/null 2>&1
  for _ in $(seq 150); do [ -e "$APPDIR" ] || break; sleep 0.1; done
  rm -rf "$ROAMING/Wrenfold" "$LOCAL/Wrenfold/backend"
  [ -n "${WF_E2E_SERVICE_SECONDS:-}" ] && echo "$WF_E2E_SERVICE_SECONDS" >"$WF_WINE_RESULTS/service-seconds"
}
