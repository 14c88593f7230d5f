// The confirmation popup: accept, reject, read the correction aloud.
(() => {
  const api = window.wrenfold;
  const quiet = cardFrame.quiet;
  document.getElementById("use").addEventListener("click", () => quiet(api.accept()));
  document.getElementById("keep").addEventListener("click", () => quiet(api.reject()));
  document.getElementById("speak").addEventListener("click", () => quiet(api.speak(CORRECTED)));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Enter") quiet(api.accept());
    else if (e.key === "Escape") quiet(api.reject());
  });
  cardFrame.init({ closeMethod: "reject", excluded: ".no-drag, button", batch: true });
})();
