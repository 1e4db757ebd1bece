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

// ---- The history chart: begin ----
// Its days at the reader's own midnights, as many as its width holds, and
// each dot's and bar's figure on focus, click and tap as well as on hover.

// A time as every <time> of the site shows it.
function chartWhen(iso) {
  const el = document.createElement("time");
  el.setAttribute("datetime", iso);
  el.textContent = iso;
  localTime(el);
  return el.textContent;
}

// The day alone, in the style of the site's times.
const chartDay = t => t.toLocaleDateString(undefined, { dateStyle: "medium" });

function chartDays(fig) {
  const axis = fig.querySelector(".chart-x");
  const from = Date.parse(fig.dataset.from), to = Date.parse(fig.dataset.to);
  const width = axis.clientWidth;
  if (!(to > from) || !width) return;
  const probe = document.createElement("time");
  probe.textContent = chartDay(new Date(to));
  axis.classList.add("placed");
  axis.replaceChildren(probe);
  const label = probe.getBoundingClientRect().width, gap = 16;
  const days = [];
  const first = new Date(from);
  if (first.getHours() || first.getMinutes() || first.getSeconds() || first.getMilliseconds()) first.setHours(24, 0, 0, 0);
  for (const d = first; d <= to; d.setDate(d.getDate() + 1)) days.push(new Date(d));
  const step = [1, 2, 3, 7, 14].find(s => Math.ceil(days.length / s) * (label + gap) <= width) || 28;
  axis.replaceChildren();
  let clear = -Infinity;
  for (let i = 0; i < days.length; i += step) {
    const share = (days[i] - from) / (to - from), x = share * width;
    // Near the right edge a day's name ends at its midnight instead of starting there.
    const end = x + label > width, left = end ? x - label : x;
    if (left < clear) continue;
    const el = document.createElement("time");
    el.setAttribute("datetime", days[i].toISOString());
    el.textContent = chartDay(days[i]);
    el.style.left = share * 100 + "%";
    el.classList.toggle("end", end);
    axis.append(el);
    clear = left + label + gap;
  }
}

function chartTips(fig) {
  const body = fig.querySelector(".chart-body"), tip = fig.querySelector(".chart-tip");
  const marks = [...fig.querySelectorAll(".mark")];
  for (const m of marks) m.setAttribute("aria-label", chartWhen(m.dataset.at) + ": " + m.dataset.what);
  const show = m => {
    tip.textContent = chartWhen(m.dataset.at) + "\n" + m.dataset.what;
    tip.hidden = false;
    // Measured where it has the whole width, so that it wraps only when it must.
    tip.style.left = "0px";
    marks.forEach(o => o.classList.toggle("on", o === m));
    const b = body.getBoundingClientRect(), r = m.getBoundingClientRect();
    const left = r.left + r.width / 2 - b.left - tip.offsetWidth / 2;
    tip.style.left = Math.max(0, Math.min(left, b.width - tip.offsetWidth)) + "px";
    const above = r.top - b.top - tip.offsetHeight - 10;
    tip.style.top = (above >= 0 ? above : r.bottom - b.top + 10) + "px";
  };
  const hide = () => {
    tip.hidden = true;
    marks.forEach(o => o.classList.remove("on"));
  };
  const focused = () => marks.find(m => m === document.activeElement);
  // One Tab stop a panel, at its newest mark; the arrow keys move along it.
  const panelOf = m => [...m.parentNode.querySelectorAll(".mark")];
  fig.querySelectorAll(".chart-svg").forEach(svg => {
    const own = [...svg.querySelectorAll(".mark")];
    own.forEach((m, i) => m.setAttribute("tabindex", i === own.length - 1 ? "0" : "-1"));
  });
  for (const m of marks) {
    m.addEventListener("focus", () => {
      panelOf(m).forEach(o => o.setAttribute("tabindex", o === m ? "0" : "-1"));
      show(m);
    });
    m.addEventListener("blur", hide);
    m.addEventListener("mouseenter", () => show(m));
    m.addEventListener("mouseleave", () => { const f = focused(); if (f) show(f); else hide(); });
    m.addEventListener("keydown", e => {
      const own = panelOf(m), i = own.indexOf(m);
      const to = { ArrowLeft: i - 1, ArrowRight: i + 1, Home: 0, End: own.length - 1 }[e.key];
      if (to === undefined || !own[to]) return;
      e.preventDefault();
      own[to].focus();
    });
  }
  // A tap on a panel picks its dot or bar nearest across: a dot is smaller than a fingertip.
  fig.querySelectorAll(".chart-svg").forEach(svg => svg.addEventListener("click", e => {
    const own = [...svg.querySelectorAll(".mark")];
    if (!own.length) return;
    const off = m => { const r = m.getBoundingClientRect(); return Math.abs(r.left + r.width / 2 - e.clientX); };
    const near = own.reduce((a, m) => off(m) < off(a) ? m : a);
    near.focus();
    show(near);
  }));
  document.addEventListener("keydown", e => { if (e.key === "Escape") hide(); });
  document.addEventListener("pointerdown", e => { if (!body.contains(e.target)) hide(); });
}

document.addEventListener("DOMContentLoaded", () => {
  const figs = document.querySelectorAll("figure.chart[data-from]");
  figs.forEach(fig => { chartDays(fig); chartTips(fig); });
  let queued = false;
  addEventListener("resize", () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => { queued = false; figs.forEach(chartDays); });
  });
});
// ---- The history chart: end ----
