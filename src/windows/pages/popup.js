// SPDX-License-Identifier: GPL-3.0-or-later
// The confirmation popup: take or refuse each change, accept, reject, read the result aloud.
(() => {
  const api = window.wrenfold;
  const quiet = cardFrame.quiet;
  const changes = Array.from(document.querySelectorAll("#diff .change"));

  const refused = () => changes.filter((c) => c.classList.contains("refused")).map((c) => Number(c.dataset.change));
  const toggle = (change) => {
    const now = change.classList.toggle("refused");
    change.setAttribute("aria-pressed", now ? "true" : "false");
  };
  const accept = () => quiet(api.accept(refused()));
  const reject = () => quiet(api.reject());

  changes.forEach((change) =>
    change.addEventListener("click", () => {
      // A drag that selected text is no choice.
      const selection = window.getSelection();
      if (selection && !selection.isCollapsed && selection.toString().trim() !== "") return;
      toggle(change);
    })
  );

  // Moves the keyboard focus to the next (step 1) or previous (step -1) change.
  const move = (step) => {
    if (changes.length === 0) return false;
    const at = changes.indexOf(document.activeElement);
    let next;
    if (at < 0) next = step > 0 ? 0 : changes.length - 1;
    else next = Math.min(changes.length - 1, Math.max(0, at + step));
    changes[next].focus();
    return true;
  };

  // A short line above the buttons: what "Hear it" could not do (no speaker), said here rather than
  // in a notification that would cover the popup.
  const notice = document.getElementById("notice");
  window.showNotice = (text) => {
    notice.textContent = typeof text === "string" ? text : "";
    notice.hidden = notice.textContent === "";
  };

  document.getElementById("use").addEventListener("click", accept);
  document.getElementById("keep").addEventListener("click", reject);
  document.getElementById("speak").addEventListener("click", () => {
    const list = refused();
    if (list.length === 0) {
      quiet(api.speak(CORRECTED));
      return;
    }
    api.chosen_text(list).then((text) => quiet(api.speak(text)), () => {});
  });
  document.addEventListener("keydown", (e) => {
    if (e.key === "Enter") accept();
    else if (e.key === "Escape") reject();
    else if (e.key === " " && changes.includes(document.activeElement)) {
      e.preventDefault();
      toggle(document.activeElement);
    } else if (e.key === "ArrowRight" || e.key === "ArrowDown") {
      if (move(1)) e.preventDefault();
    } else if (e.key === "ArrowLeft" || e.key === "ArrowUp") {
      if (move(-1)) e.preventDefault();
    }
  });
  if (changes.length === 0) document.getElementById("hint").hidden = true;
  cardFrame.init({ closeMethod: "reject", excluded: ".no-drag, button", batch: true });
})();
