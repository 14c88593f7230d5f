// SPDX-License-Identifier: GPL-3.0-or-later
// The sign-in page: three modes (signin, signup, forgot) over one form.
(() => {
  const MODES = {
    signin: {
      heading: "Welcome back",
      sub: "Sign in to your Wrenfold account.",
      submit: "Sign in",
      busy: "Signing in...",
    },
    signup: {
      heading: "Create your account",
      sub: "Free to start — upgrade any time.",
      submit: "Sign up",
      busy: "Signing up...",
    },
    forgot: {
      heading: "Reset your password",
      sub: "We'll email you a link to set a new one.",
      submit: "Send reset link",
      busy: "Sending...",
    },
  };

  const $ = (id) => document.getElementById(id);
  const form = $("form");
  const email = $("email");
  const password = $("password");
  const submit = $("submit");
  const message = $("message");
  let mode = "signin";

  function hideMessage() {
    message.hidden = true;
    message.className = "message";
    message.textContent = "";
  }

  function showMessage(text, kind) {
    message.textContent = text;
    message.className = "message " + kind;
    message.hidden = false;
  }

  function setMode(next) {
    mode = next;
    const m = MODES[mode];
    $("heading").textContent = m.heading;
    $("subheading").textContent = m.sub;
    submit.textContent = m.submit;
    const forgot = mode === "forgot";
    $("tabs").hidden = forgot;
    $("tab-signin").classList.toggle("active", mode === "signin");
    $("tab-signup").classList.toggle("active", mode === "signup");
    $("password-field").hidden = forgot;
    // A hidden field must not hold the form back: disabled, its length and presence are not
    // checked (the browser cannot show its hint on a field that is not shown).
    password.required = !forgot;
    password.disabled = forgot;
    $("forgot-row").hidden = mode !== "signin";
    $("back-row").hidden = !forgot;
    hideMessage();
  }

  function showFailure(record) {
    showMessage(record && record.error ? String(record.error) : "Something went wrong.", "error");
  }

  async function onSubmit(e) {
    e.preventDefault();
    hideMessage();
    const address = email.value.trim();
    const secret = password.value;
    const asked = mode;
    submit.disabled = true;
    submit.textContent = MODES[asked].busy;
    let record;
    try {
      if (asked === "forgot") {
        record = await window.wrenfold.request_password_reset(address);
      } else if (asked === "signin") {
        record = await window.wrenfold.sign_in(address, secret);
      } else {
        record = await window.wrenfold.sign_up(address, secret);
      }
    } catch (err) {
      record = { ok: false, error: "" };
    }
    submit.disabled = false;
    // The mode may have changed while the call was out: the button names what it does now.
    submit.textContent = MODES[mode].submit;
    if (!record || !record.ok) {
      showFailure(record);
    } else if (asked === "forgot") {
      showMessage(
        "Check your email for a reset link. Once you've set a new password there, come back and sign in here.",
        "success"
      );
    } else if (record.needsConfirmation === true) {
      showMessage("Check your email to confirm your account, then sign in.", "success");
    }
  }

  $("tab-signin").addEventListener("click", () => setMode("signin"));
  $("tab-signup").addEventListener("click", () => setMode("signup"));
  $("forgot").addEventListener("click", () => setMode("forgot"));
  $("back").addEventListener("click", () => setMode("signin"));
  form.addEventListener("submit", onSubmit);

  setMode(typeof INITIAL_MODE === "string" && MODES[INITIAL_MODE] ? INITIAL_MODE : "signin");
  cardFrame.init({ closeMethod: "close", excluded: ".no-drag, button, input", batch: true });
})();
