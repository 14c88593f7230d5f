// SPDX-License-Identifier: GPL-3.0-or-later
// The card frame's page side: the close mark and dragging the frameless window.
// The native bridge is window.wrenfold; every call gives a promise.
const cardFrame = (() => {
  const quiet = (promise) => {
    if (promise && promise.catch) promise.catch(() => {});
  };

  // options.closeMethod: the bridge method of the close mark.
  // options.excluded: a selector; a press on a matching element (or inside one) starts no drag.
  // options.batch: at most one drag_by per animation frame (sums of the moves), else one per move.
  function init(options) {
    const card = document.querySelector(".card");
    const close = document.getElementById("close");
    if (close) close.addEventListener("click", () => quiet(window.wrenfold[options.closeMethod]()));

    let dragging = false;
    let lastX = 0;
    let lastY = 0;
    let sumX = 0;
    let sumY = 0;
    let queued = false;

    const flush = () => {
      queued = false;
      if (sumX === 0 && sumY === 0) return;
      const dx = sumX;
      const dy = sumY;
      sumX = 0;
      sumY = 0;
      quiet(window.wrenfold.drag_by(dx, dy));
    };

    card.addEventListener("mousedown", (e) => {
      if (e.target instanceof Element && e.target.closest(options.excluded)) return;
      dragging = true;
      lastX = e.screenX;
      lastY = e.screenY;
    });
    document.addEventListener("mousemove", (e) => {
      if (!dragging) return;
      const dx = e.screenX - lastX;
      const dy = e.screenY - lastY;
      lastX = e.screenX;
      lastY = e.screenY;
      if (!options.batch) {
        quiet(window.wrenfold.drag_by(dx, dy));
        return;
      }
      sumX += dx;
      sumY += dy;
      if (!queued) {
        queued = true;
        requestAnimationFrame(flush);
      }
    });
    document.addEventListener("mouseup", () => {
      dragging = false;
    });
  }

  return { init, quiet };
})();
