// The settings page: mode, voice offer, hotkeys, the day's usage and the models in use.
const USAGE_REFRESH_MS = 5000;

// Called by the native side with a setting name and the text for its hotkey chip.
function setHotkeyValue(name, value) {
  const chip = document.querySelector('.chip[data-setting="' + name + '"]');
  if (chip) chip.textContent = value;
}

// Called by the native side: what to tell about the hotkeys (empty: nothing) and the combinations
// that could not be taken, whose chips are marked.
function setHotkeyNote(text, unavailable) {
  const note = document.getElementById("hotkey-note");
  note.textContent = text;
  note.hidden = !text;
  document.querySelectorAll(".chip").forEach((chip) =>
    chip.classList.toggle("unavailable", unavailable.includes(chip.textContent))
  );
}

(() => {
  const api = window.wrenfold;
  const quiet = cardFrame.quiet;

  const rows = Array.from(document.querySelectorAll(".radio-row"));
  const select = (mode) => rows.forEach((r) => r.classList.toggle("selected", r.dataset.mode === mode));
  select(INITIAL_MODE);
  rows.forEach((row) =>
    row.addEventListener("click", () => {
      select(row.dataset.mode);
      quiet(api.set_mode(row.dataset.mode));
    })
  );

  const sw = document.getElementById("voice-switch");
  const showSwitch = (on) => sw.classList.toggle("on", on === true);
  showSwitch(INITIAL_VOICE_AUTO_FIX);
  sw.addEventListener("click", () => {
    api.toggle_voice_auto_fix().then(showSwitch, () => {});
  });

  document.querySelectorAll("button.change").forEach((button) =>
    button.addEventListener("click", () => {
      setHotkeyValue(button.dataset.setting, "press keys...");
      quiet(api.record_hotkey(button.dataset.setting, button.dataset.label));
    })
  );

  const usage = document.getElementById("usage");
  const refresh = () => {
    api.get_usage_summary().then(
      (text) => {
        if (typeof text === "string") usage.textContent = text;
      },
      () => {}
    );
  };
  refresh();
  setInterval(refresh, USAGE_REFRESH_MS);

  document.getElementById("upgrade").addEventListener("click", () => quiet(api.open_upgrade_page()));
  document.getElementById("done").addEventListener("click", () => quiet(api.close()));

  cardFrame.init({ closeMethod: "close", excluded: ".no-drag, button", batch: false });
})();
