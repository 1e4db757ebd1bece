// Drives the status page in Debian's chromium. The page is served from a
// made-up origin through request interception, with a stand-in control
// server that answers crafted snapshots and records every request.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const PAGE = path.join(ROOT, "window/page/status.html");
export const ORIGIN = "http://127.0.0.1:9";
export const KEY = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
export const CSP = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; " +
  "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'";
// The page's clock stands still at this moment until a test moves it.
export const NOW = Date.UTC(2026, 2, 5, 12, 0, 0);
export const NOW_S = NOW / 1000;
export const SHOTS = process.env.SORVEL_SHOTS || path.join(ROOT, "build/browser-shots");

// The snapshot of a fresh agent; tests override what they need.
export const FRESH = {
  phase: "welcome", title: "", message: "", error: "", busy: false, steps: [], connected: false,
  lastScan: 0, safeBytes: 0, allBytes: 0, update: "", version: "1.3.0", host: "", notice: "",
  reported: false, percent: 0, mode: "", days: 0, advice: "", server: "", schedule: "",
  lastJob: { job: "", at: 0, freed: 0, categories: [] },
};

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const file = path.join(dir, name);
      try { fs.accessSync(file, fs.constants.X_OK); return file; } catch {}
    }
  }
  return null;
}

export function launch() {
  return chromium.launch({
    executablePath: findChromium(),
    args: ["--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}

export const sleep = ms => new Promise(r => setTimeout(r, ms));

// Retries an assertion until it holds, for what the page does after an
// answer arrives; throws the last failure.
export async function eventually(check, limit = 3000) {
  const end = Date.now() + limit;
  for (;;) {
    try { return await check(); } catch (e) { if (Date.now() > end) throw e; }
    await sleep(15);
  }
}

// A stand-in for the agent's control server.
export class FakeApp {
  constructor(page) {
    this.page = page;
    this.snap = { ...FRESH };
    this.requests = [];
    this.problems = [];
    this.inflight = 0;
    this.elapsed = 0;       // how far the page's clock has been moved
    this.answers = {};      // path -> (request) => {status, body, type} or a promise of one
    this.log = "";
  }

  show(snap) { this.snap = { ...FRESH, ...snap }; }

  count(p) { return this.requests.filter(r => r.path === p).length; }
  last(p) { return this.requests.filter(r => r.path === p).at(-1); }

  async handle(route) {
    const req = route.request();
    const url = new URL(req.url());
    if (url.origin !== ORIGIN) {
      this.problems.push("request outside the page's origin: " + req.url());
      return route.abort();
    }
    const rec = this.record(req);
    if (rec.path !== "/bye") this.requests.push(rec);
    this.inflight++;
    try {
      const answer = await this.answer(rec);
      if (answer === "abort") return await route.abort();
      await route.fulfill({ status: answer.status ?? 200, contentType: answer.type ?? "application/json",
                            headers: answer.headers, body: answer.body ?? "" });
    } catch (e) {
      if (!String(e).includes("closed")) throw e;
    } finally { this.inflight--; }
  }

  record(req) {
    const url = new URL(req.url());
    return { method: req.method(), path: url.pathname, query: url.searchParams, headers: req.headers(), body: req.postData() };
  }

  // The goodbye leaves as the old document goes, when interception may
  // already be gone; the browser's own request event always sees it.
  watchBeacons(context) {
    context.on("request", req => {
      const rec = this.record(req);
      if (rec.path === "/bye") this.requests.push(rec);
    });
  }

  answer(rec) {
    const own = this.answers[rec.path];
    if (own) return own(rec);
    switch (rec.path) {
      case "/":
        return { type: "text/html; charset=utf-8", headers: { "Content-Security-Policy": CSP },
                 body: fs.readFileSync(PAGE, "utf8") };
      case "/s": return { body: JSON.stringify(this.snap) + "\n" };
      case "/log": return { type: "text/plain; charset=utf-8", body: this.log };
      case "/bye": return { type: "text/plain", body: "" };
      case "/report": return { body: '{"ok":true}\n' };
      // As the agent answers when no clean-up can be taken back.
      case "/undo": return { body: '{"ok":false}\n' };
      default: return { body: '{"ok":true}\n' };
    }
  }

  async settle() {
    await sleep(5);
    while (this.inflight > 0) await sleep(5);
    // A round trip through the page's main thread lets it take the answer in.
    await this.page.evaluate(() => 0).catch(() => {});
    await sleep(5);
  }

  // Moves the page's clock in small steps, letting every answer land in
  // between so that each poll schedules the next at the page time it ran.
  async advance(ms, step = 50) {
    for (let done = 0; done < ms; done += step) {
      const d = Math.min(step, ms - done);
      this.moving = this.page.clock.runFor(d);
      await this.moving;
      this.elapsed += d;
      await this.settle();
    }
  }

  // The page times of the requests to a path since the page loaded.
  times(p) { return this.page.evaluate(p => window.__calls.filter(c => c[0] === p).map(c => c[1]), p); }

  // Resolves once the page's clock has stopped moving.
  async still() { await this.moving; }

  // Shows a snapshot through the next poll of the page's own chain.
  async next(snap) {
    if (snap) this.show(snap);
    const before = this.count("/s");
    for (let i = 0; i < 16 && this.count("/s") === before; i++) await this.advance(250, 250);
    assert.ok(this.count("/s") > before, "the page polled again");
    await this.settle();
  }

  // What every test holds: no policy violation, no script error, and the
  // key and JSON type on every request but the page itself and the beacon.
  verify() {
    assert.deepEqual(this.problems, []);
    for (const r of this.requests) {
      if (r.path === "/" || r.path === "/bye") continue;
      assert.equal(r.headers["x-key"], KEY, `X-Key on ${r.method} ${r.path}`);
      assert.equal(r.headers["content-type"], "application/json", `Content-Type on ${r.method} ${r.path}`);
      if (r.method === "POST") assert.doesNotThrow(() => JSON.parse(r.body), `JSON body on ${r.path}`);
    }
  }
}

// Opens the page on a fresh profile, its clock paused at NOW, and waits
// for the first snapshot's card unless told not to.
export async function open(browser, { snap = {}, wait = true, reducedMotion = "no-preference", clock = true } = {}) {
  const context = await browser.newContext({
    viewport: { width: 540, height: 800 }, locale: "en-GB", timezoneId: "UTC", reducedMotion,
  });
  const page = await context.newPage();
  const app = new FakeApp(page);
  app.show(snap);
  page.on("console", m => {
    if (m.type() === "error" && !/Failed to load resource/.test(m.text())) app.problems.push("console: " + m.text());
  });
  page.on("pageerror", e => app.problems.push("page error: " + e.message));
  await context.route("**/*", route => app.handle(route));
  app.watchBeacons(context);
  // The page's own clock at each request it makes, for the beat of its polls.
  await context.addInitScript(() => {
    const send = window.fetch, calls = window.__calls = [];
    window.fetch = (url, opts) => { calls.push([String(url), Date.now()]); return send(url, opts); };
  });
  if (clock) {
    await page.clock.install({ time: NOW - 1000 });
    await page.clock.pauseAt(NOW);
  }
  await page.goto(`${ORIGIN}/?k=${KEY}`);
  if (wait) await page.waitForSelector(".card:not([hidden])");
  await app.settle();
  return { page, app, close: () => context.close() };
}

export async function visibleCards(page) {
  return page.$$eval(".card", cards => cards.filter(c => !c.hidden).map(c => c.id));
}

export async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + ".png"), animations: "disabled" });
}
