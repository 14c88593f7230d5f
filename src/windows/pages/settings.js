// SPDX-License-Identifier: GPL-3.0-or-later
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

  // A combination that another program held when the hotkeys were last registered is marked at once.
  setHotkeyNote(INITIAL_HOTKEY_NOTE, INITIAL_UNAVAILABLE);

  const rows = Array.from(document.querySelectorAll(".radio-row"));
  const select = (mode) => rows.forEach((r) => r.classList.toggle("selected", r.dataset.mode === mode));
  select(INITIAL_MODE);
  rows.forEach((row) =>
    row.addEventListener("click", () => {
      select(row.dataset.mode);
      api.set_mode(row.dataset.mode).then((mode) => {
        if (typeof mode === "string") select(mode);
      }, () => {});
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

  // Words Wrenfold never changes: every answer of the bridge is the whole list as it now is.
  const wordInput = document.getElementById("word-input");
  const wordList = document.getElementById("word-list");
  const wordEmpty = document.getElementById("word-empty");
  const showWords = (words) => {
    if (!Array.isArray(words)) return;
    wordList.replaceChildren(
      ...words.map((word) => {
        const chip = document.createElement("span");
        chip.className = "word-chip";
        chip.dataset.word = word;
        const text = document.createElement("span");
        text.textContent = word;
        const remove = document.createElement("button");
        remove.className = "word-remove";
        remove.textContent = "\u2715";
        remove.title = "Remove " + word;
        remove.setAttribute("aria-label", "Remove " + word);
        remove.addEventListener("click", () =>
          api.remove_never_change_word(word).then((words) => {
            showWords(words);
            showNote("");
          }, () => {})
        );
        chip.append(text, remove);
        return chip;
      })
    );
    wordEmpty.hidden = words.length > 0;
  };
  showWords(INITIAL_NEVER_CHANGE);
  const wordNote = document.getElementById("word-note");
  const showNote = (note) => {
    wordNote.textContent = typeof note === "string" ? note : "";
    wordNote.hidden = wordNote.textContent === "";
  };
  const addWords = () => {
    const text = wordInput.value;
    if (text.trim() === "") return;
    wordInput.value = "";
    api.add_never_change_word(text).then((answer) => {
      if (!answer || typeof answer !== "object") return;
      showWords(answer.words);
      showNote(answer.note);
    }, () => {});
  };
  document.getElementById("word-add").addEventListener("click", addWords);
  wordInput.addEventListener("keydown", (e) => {
    if (e.key === "Enter") addWords();
  });

  // Start at login: the switch shows what the system now does, after each answer.
  const startup = document.getElementById("startup");
  const startupSwitch = document.getElementById("startup-switch");
  const showStartup = (on) => {
    startupSwitch.classList.toggle("on", on === true);
    startupSwitch.setAttribute("aria-checked", on === true ? "true" : "false");
  };
  if (INITIAL_START_AT_LOGIN === null) startup.hidden = true;
  showStartup(INITIAL_START_AT_LOGIN);
  const toggleStartup = () => api.toggle_start_at_login().then(showStartup, () => {});
  startupSwitch.addEventListener("click", toggleStartup);
  startupSwitch.addEventListener("keydown", (e) => {
    if (e.key === " " || e.key === "Enter") {
      e.preventDefault();
      toggleStartup();
    }
  });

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
