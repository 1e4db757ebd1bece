// The website's only script: the connection code's countdown, the confirm
// step of forms that cannot be undone, times in the reader's own zone, and on
// a PC's page the ticked total and a refusal brought into view.
// Every page works without it.
"use strict";

function countdown(el) {
  const end = Date.now() + Number(el.dataset.seconds) * 1000;
  const tick = () => {
    const left = Math.max(0, Math.round((end - Date.now()) / 1000));
    if (left === 0) {
      el.textContent = "Expired: get a new code";
      el.classList.add("expired");
      return;
    }
    const m = Math.floor(left / 60), s = String(left % 60).padStart(2, "0");
    el.textContent = m + ":" + s + " left";
    // Just after the next whole second, so the figure never lags one behind.
    setTimeout(tick, ((end - Date.now()) % 1000 || 1000) + 5);
  };
  tick();
}

function localTime(el) {
  const t = new Date(el.getAttribute("datetime"));
  if (isNaN(t)) return;
  el.title = el.textContent;
  el.textContent = t.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

// ---- The PC's page: the selected total on "Clean selected", and a refused
// form's error brought where the eye is.

// As the site writes sizes (fmtBytes): whole bytes, then one decimal.
function fmtBytes(n) {
  let x = n;
  for (const unit of ["B", "KB", "MB", "GB"]) {
    if (x < 1024) return unit === "B" ? Math.trunc(x) + " B" : x.toFixed(1) + " " + unit;
    x /= 1024;
  }
  return x.toFixed(1) + " TB";
}

function cleanTotal(form) {
  const button = form.querySelector("#clean-selected");
  if (!button) return;
  const label = button.textContent;
  const update = () => {
    const ticked = [...form.querySelectorAll("input[name=item]:checked")];
    const sum = ticked.reduce((s, box) => s + (Number(box.dataset.bytes) || 0), 0);
    button.textContent = ticked.length ? label + " (" + fmtBytes(sum) + ")" : label;
  };
  form.addEventListener("change", update);
  // The Back button brings the ticks back without a change event.
  addEventListener("pageshow", update);
  update();
}

document.addEventListener("DOMContentLoaded", () => {
  const form = document.getElementById("clean");
  if (form) cleanTotal(form);
  const refused = document.querySelector(".error[role=alert]");
  if (refused) {
    refused.focus({ preventScroll: true });
    refused.scrollIntoView({ block: "center" });
  }
});
// ---- end of the PC's page

document.addEventListener("DOMContentLoaded", () => {
  document.querySelectorAll(".countdown[data-seconds]").forEach(countdown);
  document.querySelectorAll("time[datetime]").forEach(localTime);
  document.querySelectorAll("form").forEach(form => {
    form.addEventListener("submit", e => {
      const ask = form.dataset.confirm;
      if (ask && !confirm(ask)) { e.preventDefault(); return; }
      // One press, one request: a second tap while the page loads does nothing.
      if (form.dataset.sent) { e.preventDefault(); return; }
      form.dataset.sent = "1";
    });
  });
});
// A page brought back by the Back button may be pressed again.
addEventListener("pageshow", () => {
  document.querySelectorAll("form[data-sent]").forEach(f => { delete f.dataset.sent; });
});
