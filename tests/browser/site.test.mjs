// The website served by the real sorvel-site on a fresh data folder, with a
// PC linked over the real agent API from here, driven in Debian's chromium.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { ROOT, SHOTS, eventually, launch, shot } from "./harness.mjs";

const BIN = process.env.SORVEL_SITE || path.join(ROOT, "build/sorvel-site");
const skip = fs.existsSync(BIN) ? false : `no site built at ${BIN}`;
const PASSWORD = "browser test password";
const PC_NAME = "Desk <b>PC</b>";
const DESKTOP = { width: 1100, height: 900 };
const PHONE = { width: 390, height: 844 };
// The chart is looked at on a laptop's screen as well.
const LAPTOP = { width: 1366, height: 768 };
const TOUCH = { isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

let browser, site, pc;

// One console command on the site's data folder.
function command(args, input = "") {
  const r = spawnSync(BIN, ["-data", site.data, ...args], { input, encoding: "utf8", timeout: 10000 });
  assert.equal(r.status, 0, `sorvel-site ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}

// Starts the site on a free port; the first line of its output is the address.
async function startSite() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "sorvel-site-"));
  const data = path.join(root, "data");
  const proc = spawn(BIN, ["-data", data, "-listen", "127.0.0.1:0"], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "", log = "";
  proc.stderr.on("data", d => { log += d; });
  const origin = await new Promise((resolve, reject) => {
    const limit = setTimeout(() => reject(new Error("no address from sorvel-site: " + log)), 10000);
    proc.stdout.on("data", d => {
      out += d;
      const line = out.split("\n");
      if (line.length > 1) { clearTimeout(limit); resolve(line[0].replace(/\/$/, "")); }
    });
    proc.once("exit", code => { clearTimeout(limit); reject(new Error(`sorvel-site ended (${code}): ${log}`)); });
  });
  return { root, data, proc, origin, output: () => out, log: () => log };
}

// An agent's requests, as the real one makes them.
async function api(method, p, body, token, more = {}) {
  const headers = { "Content-Type": "application/json", ...more };
  if (token) headers.Authorization = "Bearer " + token;
  const res = await fetch(site.origin + p, { method, headers, body: body && JSON.stringify(body) });
  const text = await res.text();
  assert.ok(res.ok, `${method} ${p}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : {};
}

// Links a PC with a code from the console and sends one check's totals of
// three categories of the site's own rule set.
async function linkPc(name = PC_NAME) {
  const code = command(["code"]).trim();
  const { Token: token } = await api("POST", "/api/agent/pair", { code, name, client: { version: "1.3.0" } });
  const rules = await api("GET", "/api/agent/rules", null, token);
  const pick = tier => rules.system.find(r => r.tier === tier && !r.method);
  const items = [[pick("safe"), 734003200, 1200], [pick("backup"), 52428800, 40], [pick("advanced"), 2147483648, 9]]
    .map(([r, bytes, count]) => ({ id: r.id, name: r.name, tier: r.tier, bytes, count, why: r.why, admin: !!r.admin }));
  await api("POST", "/api/agent/scan", { label: name, items }, token);
  const id = JSON.parse(command(["pcs"])).find(p => p.name === name).id;
  return { token, items, code, id };
}

// A fresh browser profile signed in through the form; every page error and
// policy violation is collected for the end of the test.
async function signedIn(viewport = DESKTOP, extra = {}) {
  // Without the cards' rise, a screenshot never catches one mid-way.
  const context = await browser.newContext({ viewport, locale: "en-GB", timezoneId: "UTC", reducedMotion: "reduce",
                                             ...extra });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", e => problems.push("page error: " + e.message));
  // A refused form answers 4xx, which the browser reports as a failed load.
  page.on("console", m => {
    if (m.type() === "error" && !/Failed to load resource/.test(m.text())) problems.push("console: " + m.text());
  });
  await page.goto(site.origin + "/");
  await page.fill("#password", PASSWORD);
  await follow(page, "button:has-text('Sign in')");
  assert.equal(page.url(), site.origin + "/");
  return { context, page, problems, close: () => context.close() };
}

async function withPage(opts, body) {
  const p = await signedIn(opts.viewport, opts.extra);
  try {
    await body(p);
    assert.deepEqual(p.problems, []);
  } finally { await p.close(); }
}

// Presses a button or link and waits until the page it leads to has loaded,
// also when that is the same address again (a form that redirects back).
async function follow(page, selector) {
  const loaded = page.waitForResponse(r => r.request().isNavigationRequest() && r.status() < 300);
  await page.click(selector);
  await loaded;
  await page.waitForLoadState("load");
}

const openPc = page => follow(page, ".pc");

// The whole of a long page, not only what the window shows.
async function fullShot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + ".png"), fullPage: true, animations: "disabled" });
}

before(async () => {
  if (skip) return;
  site = await startSite();
  command(["password"], PASSWORD + "\n");
  pc = await linkPc();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  if (site) {
    site.proc.kill("SIGTERM");
    fs.rmSync(site.root, { recursive: true, force: true });
  }
});

test("sign-in refuses a wrong password and opens My PC with the right one", { skip }, async () => {
  const context = await browser.newContext({ viewport: DESKTOP, locale: "en-GB", reducedMotion: "reduce" });
  try {
    const page = await context.newPage();
    await page.goto(site.origin + "/");
    assert.equal(new URL(page.url()).pathname, "/signin");
    assert.equal(await page.textContent("h1"), "Sign in");
    await shot(page, "site-signin");
    await page.fill("#password", "not it");
    await page.click("button:has-text('Sign in')");
    await page.waitForSelector(".error");
    assert.equal(await page.textContent(".error"), "That password is not right.");
    await page.fill("#password", PASSWORD);
    await follow(page, "button:has-text('Sign in')");
    assert.equal(page.url(), site.origin + "/");
    assert.equal(await page.textContent("h1"), "My PC");
    const cookie = (await context.cookies()).find(c => c.name === "sorvel_session");
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, "Strict");
  } finally { await context.close(); }
});

test("My PC lists the linked PC and issues a code with its countdown", { skip }, () =>
  withPage({}, async ({ page }) => {
    const row = page.locator(".pc");
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator(".pc-name").textContent(), PC_NAME, "the name as text, not markup");
    assert.equal(await row.locator(".pc-size").textContent(), "700.0 MB safe · 2.7 GB in all");
    assert.match(await row.textContent(), /Last check just now/);
    await follow(page, "button:has-text('Get connection code')");
    assert.equal(page.url(), site.origin + "/code");
    assert.match(await page.textContent("#code"), /^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$/);
    await eventually(async () => assert.match(await page.textContent(".countdown"), /^1[45]:\d\d left$/));
    await shot(page, "site-pcs");
    assert.doesNotMatch(await page.content(), new RegExp(pc.token));
  }));

test("a PC's page shows its categories, and Clean selected leaves a job for the PC", { skip }, () =>
  withPage({}, async ({ page }) => {
    await openPc(page);
    const [safe, backup, advanced] = pc.items;
    const items = page.locator(".item");
    assert.equal(await items.count(), 3);
    assert.deepEqual(await items.locator(".item-name").allTextContents(), [advanced.name, safe.name, backup.name],
      "largest first");
    assert.equal(await items.nth(1).locator(".item-figs").textContent(), "700.0 MB · 1200 files");
    assert.equal(await items.nth(2).locator(".mark").allTextContents().then(t => t.join("|")),
      (backup.admin ? "needs administrator|" : "") + "needs a backup folder");
    assert.match((await items.nth(0).locator(".mark").allTextContents()).join("|"), /not cleaned by jobs/);

    await items.nth(1).locator("input[type=checkbox]").check();
    await follow(page, "button:has-text('Clean selected')");
    assert.equal(await page.textContent("#waiting"), `A clean-up of ${safe.name} is waiting: it runs at the PC's next check.`);
    await shot(page, "site-pc");
    // What the agent gets at its next check, and what it answers.
    const job = await api("GET", "/api/agent/job", null, pc.token);
    assert.deepEqual(job.Job.ItemIds, [safe.id]);
    assert.equal(job.Policy?.BackupDir ?? "", "");
    await api("POST", `/api/agent/job/${job.Job.ID}/result`,
      { detail: `${safe.id} cleaned <ok>`, freedBytes: 524288000, ok: true }, pc.token);
    await api("POST", "/api/client-log", { admin: false, lines: ["check failed: <disk> busy", "second line"],
      os: "Windows 11 Pro", trigger: "scheduled-check-failed", version: "1.3.0" }, pc.token);
    await page.reload();
    assert.equal(await page.locator("#waiting").count(), 0);
    const done = page.locator(".job.ok");
    assert.match(await done.textContent(), /Done/);
    assert.match(await done.textContent(), /500\.0 MB freed/);
    assert.equal(await done.locator(".detail").textContent(), `${safe.id} cleaned <ok>`);
    const report = page.locator(".reports details");
    assert.equal(await report.locator("pre").isVisible(), false, "the lines stay folded");
    await report.locator("summary").click();
    assert.equal(await report.locator("pre").textContent(), "check failed: <disk> busy\nsecond line\n");
    await fullShot(page, "site-pc-all");
  }));

// A month of history for the PC, written into the site's database as its
// store keeps it (one text of points: SLOT h|d AT-SLOT , FOUND , FREED), as
// the site's clock cannot be moved from here.
function seedHistory(pcId) {
  const hour = 3600, day = 86400, now = Math.floor(Date.now() / 1000);
  const today = now - (now % day);
  const points = [];
  let found = 900 * 1024 ** 2;
  for (let d = 29; d >= 2; d--) {
    const slot = today - d * day;
    found += (d % 5) * 60 * 1024 ** 2;
    const freed = d % 9 === 0 ? found - 300 * 1024 ** 2 : 0;
    points.push(`${slot}d${20 * hour},${found},${freed}`);
    if (freed) found = 300 * 1024 ** 2;
  }
  for (let t = today - day; t <= now - 2 * hour; t += 3 * hour) {
    const slot = t - (t % hour);
    found += 25 * 1024 ** 2;
    points.push(`${slot}h${t - slot},${found},0`);
  }
  writeHistory(pcId, points);
  return points.length;
}

function writeHistory(pcId, points) {
  const db = path.join(site.data, "site.db");
  const r = spawnSync("sqlite3", [db, `INSERT OR REPLACE INTO history (pc_id, points) VALUES (${pcId}, '${points.join(";")}')`],
    { encoding: "utf8", timeout: 10000 });
  assert.equal(r.status, 0, "sqlite3: " + r.stderr);
}

// The chart's figures as its table gives them, after the page's script: when, could be cleaned, freed.
const tableOf = chart => chart.locator(".chart-table tbody tr").evaluateAll(rows =>
  rows.map(r => [...r.querySelectorAll("td")].map(td => td.textContent)));

// Where the chart's parts are drawn, and whether any place or text went wrong.
const chartGeometry = chart => chart.evaluate(fig => {
  const box = e => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
  return {
    card: box(fig.closest(".card")),
    axis: box(fig.querySelector(".chart-x")),
    days: [...fig.querySelectorAll(".chart-x time")].map(e => ({ ...box(e), text: e.textContent, style: e.style.left })),
    broken: /NaN|Infinity|undefined/.test(fig.outerHTML),
  };
});

// Every day named on the axis sits inside it, each after the one before.
function assertDaysFit(g, what) {
  assert.ok(g.days.length >= 1, what + ": a day named");
  assert.equal(g.broken, false, what + ": no NaN, Infinity or undefined in the chart");
  let end = -Infinity;
  for (const d of g.days) {
    assert.ok(d.left >= g.axis.left - 1 && d.right <= g.axis.right + 1, `${what}: ${d.text} inside the axis`);
    assert.ok(d.left >= end, `${what}: ${d.text} clear of the day before`);
    end = d.right;
  }
}

test("a PC's chart shows a month of checks and clean-ups on a desktop and a phone", { skip }, async () => {
  const seeded = seedHistory(1);
  for (const [viewport, extra, name] of [[DESKTOP, {}, "site-chart"], [LAPTOP, {}, "site-chart-laptop"],
    [PHONE, TOUCH, "site-chart-phone"]]) {
    await withPage({ viewport, extra }, async ({ page }) => {
      await openPc(page);
      const chart = page.locator("#history");
      assert.equal(await chart.locator("svg.chart-found").count(), 1);
      assert.equal(await chart.locator("svg.chart-freed").count(), 1);
      assert.equal(await chart.locator(".dot").count(), seeded, "a dot for each kept check");
      assert.equal(await chart.locator("rect.freed").count(), 3, "a bar for each day with a clean-up");
      assert.match(await chart.locator("svg > title").textContent(), /^What Desk <b>PC<\/b> could clean at each check/);
      assert.ok(await chart.locator(".chart-x time").count() >= (viewport === PHONE ? 2 : 4), "the days across");
      const box = await chart.locator("svg.chart-found").boundingBox();
      const card = await chart.boundingBox();
      assert.ok(box.width > card.width * 0.6 && box.x + box.width <= card.x + card.width, "the chart fills its card");
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
      await chart.scrollIntoViewIfNeeded();
      fs.mkdirSync(SHOTS, { recursive: true });
      await chart.screenshot({ path: path.join(SHOTS, name + ".png"), animations: "disabled" });
    });
  }
});

test("demo-history seeds a new PC's chart, whose dots and bars show their figures on focus and tap, as its table does", { skip }, async () => {
  const laptop = await linkPc("Laptop");
  const unknown = spawnSync(BIN, ["-data", site.data, "demo-history", "999"], { encoding: "utf8", timeout: 10000 });
  assert.equal(unknown.status, 1, "an unknown PC is refused");
  assert.match(command(["demo-history", String(laptop.id), "10"]), /^Demonstration data: /);
  // Gone again at the end, so that the other tests find their one PC first.
  // The phone in a zone of its own: the days across are its midnights.
  const phone = { ...TOUCH, timezoneId: "Asia/Tokyo" };
  try { for (const [viewport, extra, name] of [[LAPTOP, {}, "site-chart-demo"], [PHONE, phone, "site-chart-demo-phone"]]) {
    await withPage({ viewport, extra }, async ({ page }) => {
      await page.goto(`${site.origin}/pc/${laptop.id}`);
      const card = page.locator("#history");
      const chart = card.locator("figure.chart");
      const tip = chart.locator(".chart-tip");
      const dots = chart.locator(".dot"), bars = chart.locator("rect.freed");
      assert.ok(await dots.count() >= 10, "a made-up check a day, and the PC's own");
      assert.ok(await bars.count() >= 1, "made-up clean-ups");
      assert.equal(await tip.isVisible(), false);
      assertDaysFit(await chartGeometry(chart), name);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
      const midnights = await chart.locator(".chart-x time").evaluateAll(ts => ts.map(t => {
        const d = new Date(t.getAttribute("datetime"));
        return d.getHours() + d.getMinutes() === 0 && t.textContent === d.toLocaleDateString(undefined, { dateStyle: "medium" });
      }));
      assert.ok(midnights.length >= 2 && midnights.every(Boolean), name + ": each day named at the reader's midnight");

      // The table, folded, holds each mark's time and figure as the mark names it.
      const rows = await tableOf(chart);
      assert.equal(await chart.locator(".chart-table table").isVisible(), false, "folded");
      const labels = sel => chart.locator(sel).evaluateAll(ms => ms.map(m => m.getAttribute("aria-label")));
      const dotNames = rows.filter(r => r[1] !== "no check").map(([when, found]) => `${when}: ${found} could be cleaned`);
      assert.deepEqual(await labels(".dot"), dotNames);
      for (const label of await labels("rect.freed"))
        assert.ok(rows.some(([when, , freed]) => label.startsWith(`${when}: ${freed} freed`)), label);
      // One Tab stop a panel: its newest mark; the others are reached by the arrow keys.
      const stops = sel => chart.locator(sel).evaluateAll(ms => ms.map(m => m.getAttribute("tabindex")).join(""));
      assert.equal(await stops(".dot"), "-1".repeat(dotNames.length - 1) + "0");
      assert.equal(await stops("rect.freed"), "-1".repeat(await bars.count() - 1) + "0");

      if (!extra.hasTouch) {
        // From the control before the chart, one Tab reaches its newest dot.
        const newest = dotNames.length - 1;
        await page.focus("button:has-text('Clean selected')");
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), dotNames[newest]);
        assert.equal(await tip.isVisible(), true, "shown on focus");
        assert.equal(await tip.textContent(), dotNames[newest].replace(": ", "\n"));
        await page.keyboard.press("ArrowLeft");
        await page.keyboard.press("ArrowLeft");
        assert.equal(await tip.textContent(), dotNames[newest - 2].replace(": ", "\n"), "arrows move along the line");
        await page.keyboard.press("Home");
        assert.equal(await tip.textContent(), dotNames[0].replace(": ", "\n"));
        await page.keyboard.press("Tab");
        assert.match(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), / freed/,
          "the next Tab goes on to the bars");
        await page.keyboard.press("Shift+Tab");
        assert.equal(await tip.textContent(), dotNames[0].replace(": ", "\n"), "back to the dot last focused");
        await page.keyboard.press("ArrowRight");
        await page.keyboard.press("ArrowRight");
        fs.mkdirSync(SHOTS, { recursive: true });
        await card.screenshot({ path: path.join(SHOTS, name + "-focus.png"), animations: "disabled" });
        await page.keyboard.press("Escape");
        assert.equal(await tip.isVisible(), false, "Escape hides it");
      } else {
        await bars.first().scrollIntoViewIfNeeded();
        await bars.first().tap();
        assert.equal(await tip.isVisible(), true, "shown on a tap");
        const [when, , freed] = rows.find(r => r[2] !== "0 B");
        assert.ok((await tip.textContent()).startsWith(`${when}\n${freed} freed`), await tip.textContent());
        const [t, c] = [await tip.boundingBox(), await chart.boundingBox()];
        assert.ok(t.x >= c.x - 1 && t.x + t.width <= c.x + c.width + 1, "the tip inside the card");
        fs.mkdirSync(SHOTS, { recursive: true });
        await card.screenshot({ path: path.join(SHOTS, name + "-tap.png"), animations: "disabled" });
        await page.locator("h2:has-text('Backup folder')").tap();
        assert.equal(await tip.isVisible(), false, "a tap elsewhere hides it");
      }
      await chart.locator(".chart-table summary").click();
      assert.equal(await chart.locator(".chart-table table").isVisible(), true);
      assert.equal(await chart.locator(".chart-table").evaluate(d => d.scrollWidth <= d.clientWidth), true,
        "the table fits its card");
      await card.screenshot({ path: path.join(SHOTS, name + ".png"), animations: "disabled" });
    });
  } } finally { command(["unlink", String(laptop.id)]); }
});

test("a chart of zero, tiny, huge or equal figures, of one point or with nothing freed, draws without a broken place", { skip }, async () => {
  const hour = 3600, day = 86400, now = Math.floor(Date.now() / 1000);
  const slot = t => t - (t % hour);
  const at = (t, found, freed) => `${slot(t)}h${t - slot(t)},${found},${freed}`;
  const daily = (d, found, freed) => { const t = now - d * day; const s = t - (t % day); return `${s}d${t - s},${found},${freed}`; };
  const MOST = "9223372036854775807";  // the sums' limit, beyond a double's whole numbers
  const cases = [
    ["a flat line, nothing freed", [2, 3, 4, 5, 6, 7].map(d => daily(d, 5368709120, 0)).concat(at(now - 60, 5368709120, 0)), 0],
    ["a single point of nothing", [at(now - 2 * hour, 0, 0)], 0],
    ["a byte beside the largest", [daily(3, 2 ** 53, 1), daily(2, 1, 2 ** 53), at(now - 60, MOST, MOST)], 3],
  ];
  const pcs = [];
  for (const [name, points] of cases) {
    const one = await linkPc(name);
    writeHistory(one.id, points);
    pcs.push(one.id);
  }
  try { for (const [viewport, extra] of [[LAPTOP, {}], [PHONE, TOUCH]]) {
    await withPage({ viewport, extra }, async ({ page }) => {
      for (const [i, [name, points, bars]] of cases.entries()) {
        await page.goto(`${site.origin}/pc/${pcs[i]}`);
        const chart = page.locator("#history figure.chart");
        assertDaysFit(await chartGeometry(chart), name);
        assert.equal(await chart.locator(".dot").count(), points.length, name);
        assert.equal(await chart.locator("rect.freed").count(), bars, name);
        assert.equal(await chart.locator(".chart-none").isVisible(), bars === 0, name + ": says when nothing was freed");
        for (const h of await chart.locator("rect.freed").evaluateAll(rs => rs.map(r => r.getBoundingClientRect().height)))
          assert.ok(h >= 3, `${name}: a bar of ${h} px`);
        await chart.locator(".dot").last().focus();
        assert.match(await chart.locator(".chart-tip").textContent(), /could be cleaned$/, name);
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, name);
        if (!extra.hasTouch) {
          fs.mkdirSync(SHOTS, { recursive: true });
          await page.locator("#history").screenshot({ path: path.join(SHOTS, `site-chart-edge-${i}.png`), animations: "disabled" });
        }
      }
    });
  } } finally { pcs.forEach(id => command(["unlink", String(id)])); }
});

test("Undo this clean-up asks on a page of its own, then leaves a restore job for the PC", { skip }, () =>
  withPage({}, async ({ page }) => {
    await openPc(page);
    const [safe] = pc.items;
    await page.locator(".item input[name=item]").first().check();
    await follow(page, "button:has-text('Clean selected')");
    const job = await api("GET", "/api/agent/job", null, pc.token);
    await api("POST", `/api/agent/job/${job.Job.ID}/result`,
      { detail: `${safe.id} removed 3 of 3`, freedBytes: 1048576, ok: true, undoable: true }, pc.token);
    await page.reload();
    assert.equal(await page.locator("form.undo").count(), 1, "only the clean-up with a full backup");
    await follow(page, "form.undo button");
    assert.equal(await page.textContent("h1"), "Undo this clean-up?");
    assert.match(await page.textContent(".lead"), /puts back every file that the clean-up of .* deleted \(.*, 1\.0 MB\)/);
    await shot(page, "site-undo");
    await follow(page, "button:has-text('Yes, undo this clean-up')");
    assert.equal(await page.textContent("#waiting"), "The undo of a clean-up is waiting: it runs at the PC's next check.");
    assert.equal(await page.locator("form.undo").count(), 0);
    const restore = await api("GET", "/api/agent/job", null, pc.token);
    assert.equal(restore.Job.restore, job.Job.ID);
    assert.deepEqual(restore.Job.ItemIds, []);
    await api("POST", `/api/agent/job/${restore.Job.ID}/result`,
      { detail: "restored 3 of 3", freedBytes: 0, ok: true }, pc.token);
    await page.reload();
    const undone = page.locator(".job.ok").first();
    assert.match(await undone.textContent(), /Undo of the clean-up of /);
    assert.equal(await undone.locator(".detail").textContent(), "restored 3 of 3");
    assert.equal(await page.locator("form.undo").count(), 0, "undone once");
  }));

test("the rule editor refuses a bad rule set and keeps the text as typed", { skip }, () =>
  withPage({}, async ({ page }) => {
    await follow(page, "nav >> text=Rules");
    const saved = await page.inputValue("#rules");
    assert.ok(JSON.parse(saved).system.length > 3, "the rule set in the text area");
    const bad = saved.replace(`"tier": "safe"`, `"tier": "careless"`);
    assert.notEqual(bad, saved);
    await page.fill("#rules", bad);
    await page.click("button:has-text('Save the rules')");
    await page.waitForSelector(".error");
    assert.match(await page.textContent(".error"), /careless/);
    assert.equal(await page.inputValue("#rules"), bad);
    await page.locator(".error").scrollIntoViewIfNeeded();
    await shot(page, "site-rules");
    const rules = await api("GET", "/api/agent/rules", null, pc.token);
    assert.ok(!JSON.stringify(rules).includes("careless"), "the agents keep the old rules");
  }));

test("problem reports are dismissed one by one on a PC's page, and those of PCs not linked all at once", { skip }, () =>
  withPage({}, async ({ page }) => {
    const report = (trigger, token) => api("POST", "/api/client-log", { admin: false, lines: [`${trigger}: <disk> busy`],
      os: "Windows 11 Pro", trigger, version: "1.3.0" }, token);
    await report("dismiss-me", pc.token);
    await report("keep-me", pc.token);
    await report("stray-one");
    await report("stray-two");

    await openPc(page);
    const mine = page.locator(".reports li");
    const before = await mine.count();
    assert.ok(before >= 2);
    assert.match(await mine.first().textContent(), /keep-me/, "newest first");
    const target = mine.filter({ hasText: "dismiss-me" });
    await target.scrollIntoViewIfNeeded();
    await shot(page, "site-pc-reports");
    await follow(page, ".reports li:has-text('dismiss-me') button:has-text('Dismiss')");
    assert.equal(new URL(page.url()).pathname, "/pc/1");
    assert.equal(await page.locator(".reports li").count(), before - 1);
    assert.equal(await page.locator(".reports li:has-text('dismiss-me')").count(), 0);
    assert.equal(await page.locator(".reports li:has-text('keep-me')").count(), 1);

    await page.goto(site.origin + "/");
    const stray = page.locator("section:has(h2:has-text('not linked'))");
    assert.equal(await stray.locator(".reports li").count(), 2);
    await stray.scrollIntoViewIfNeeded();
    await fullShot(page, "site-stray-reports");
    await follow(page, "button:has-text('Dismiss all')");
    assert.equal(page.url(), site.origin + "/");
    assert.equal(await page.locator("h2:has-text('not linked')").count(), 0, "the card goes with its reports");
  }));

test("an unknown address gets the site's own page", { skip }, () =>
  withPage({}, async ({ page }) => {
    const res = await page.goto(site.origin + "/no/such/page");
    assert.equal(res.status(), 404);
    assert.equal(await page.textContent("h1"), "Not found");
    assert.equal(await page.textContent(".lead"), "There is nothing here.");
    assert.equal(await page.title(), "Not found · Sorvel");
    assert.notEqual(await page.locator(".card").evaluate(e => getComputedStyle(e).borderRadius), "0px", "styled");
    await shot(page, "site-not-found");
    await follow(page, "a:has-text('Back to My PC')");
    assert.equal(await page.textContent("h1"), "My PC");
  }));

test("on a phone the pages fit the width and their controls are large enough to tap", { skip }, () =>
  withPage({ viewport: PHONE, extra: { isMobile: true, hasTouch: true, deviceScaleFactor: 2 } }, async ({ page }) => {
    const fits = () => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
    assert.equal(await fits(), true, "My PC");
    await openPc(page);
    assert.equal(await fits(), true, "the PC's page");
    // 44 px, the least a fingertip hits reliably.
    const small = await page.$$eval("button, .item label, .nav a, .back a, summary, " +
      "input:not([type=hidden]):not([type=checkbox]), select",
      els => els.filter(e => e.getBoundingClientRect().height < 44).map(e => e.outerHTML.slice(0, 80)));
    assert.deepEqual(small, []);
    await shot(page, "site-phone");
  }));

test("Unlink asks first, and then the PC's token is refused", { skip }, () =>
  withPage({}, async ({ page }) => {
    await openPc(page);
    const pcUrl = page.url();
    page.once("dialog", d => d.dismiss());
    await page.click("button:has-text('Unlink this PC')");
    assert.equal(page.url(), pcUrl, "dismissed: nothing happened");
    page.once("dialog", d => { assert.match(d.message(), /^Unlink Desk <b>PC<\/b>\?/); d.accept(); });
    await follow(page, "button:has-text('Unlink this PC')");
    assert.equal(page.url(), site.origin + "/");
    assert.equal(await page.locator(".pc").count(), 0);
    const res = await fetch(site.origin + "/api/agent/job", { headers: { Authorization: "Bearer " + pc.token } });
    assert.equal(res.status, 401);
    // Neither the console nor the request log ever showed a token or the used code.
    for (const text of [site.output(), site.log()]) {
      assert.ok(!text.includes(pc.token) && !text.includes(pc.code) && !text.includes(PASSWORD));
    }
  }));

test("a locked sign-in says when it ends, and the console's one-time link signs this browser in", { skip }, async () => {
  // A site of its own: the lock would hold back the other tests' fresh browsers.
  const own = await startSite();
  const run = args => {
    const r = spawnSync(BIN, ["-data", own.data, ...args], { input: PASSWORD + "\n", encoding: "utf8", timeout: 10000 });
    assert.equal(r.status, 0, `sorvel-site ${args.join(" ")}: ${r.stderr}`);
    return r.stdout;
  };
  const context = await browser.newContext({ viewport: DESKTOP, locale: "en-GB", reducedMotion: "reduce" });
  try {
    run(["password"]);
    // The account's ten tries used up by wrong passwords from other
    // addresses, written as the site's store keeps them.
    const now = Math.floor(Date.now() / 1000);
    const tries = Array.from({ length: 10 }, () => `('sign-in account', 'owner', ${now})`).join(", ");
    const r = spawnSync("sqlite3", [path.join(own.data, "site.db"), `INSERT INTO tries (kind, who, at) VALUES ${tries}`],
      { encoding: "utf8", timeout: 10000 });
    assert.equal(r.status, 0, "sqlite3: " + r.stderr);

    const page = await context.newPage();
    await page.goto(own.origin + "/signin");
    await page.fill("#password", PASSWORD);
    await page.click("button:has-text('Sign in')");
    await page.waitForSelector(".error");
    assert.equal(await page.textContent(".error"),
      "Too many wrong passwords lately. Browsers that have not signed in here before can try again in 15 minutes.");
    assert.equal(await page.textContent("#way-in"), "To sign in now, run sorvel-site -data DIR signin-link at the " +
      "site's console: it prints a one-time link that signs this browser in.");
    await shot(page, "site-signin-locked");

    const link = run(["-url", own.origin, "signin-link"]).match(/(http:\S+\/signin\/link\?key=[0-9a-f]{64})\n$/)[1];
    await page.goto(link);
    assert.equal(await page.textContent("h1"), "Sign in on this browser");
    await shot(page, "site-signin-link");
    await follow(page, "button:has-text('Sign in')");
    assert.equal(page.url(), own.origin + "/");
    assert.equal(await page.textContent("h1"), "My PC");
    assert.ok((await context.cookies()).some(c => c.name === "sorvel_device"), "this browser is known now");
    await page.goto(link);
    assert.equal(await page.textContent("h1"), "This sign-in link is not valid");
    assert.match(await page.textContent(".lead"), /used already/);
    assert.ok(!own.output().includes(link.split("key=")[1]) && !own.log().includes(link.split("key=")[1]));
  } finally {
    await context.close();
    own.proc.kill("SIGTERM");
    fs.rmSync(own.root, { recursive: true, force: true });
  }
});

// ---- The PC's page as the owner acts on it, at a desktop's and a phone's size.

const WIDE = { width: 1366, height: 768 };
const SIZES = [[WIDE, {}, ""], [PHONE, { isMobile: true, hasTouch: true, deviceScaleFactor: 2 }, "-phone"]];
const MB = 1024 ** 2;

// A PC of its own, linked as its agent on `system` would, with categories
// of the site's rule set: some full, some empty, one only measured; its id.
async function linkOwnPc(name, system) {
  const ua = { "User-Agent": `Sorvel-Client/1.3.0 (${system})` };
  const code = command(["code"]).trim();
  const { Token: token } = await api("POST", "/api/agent/pair", { code, name, client: { version: "1.3.0" } }, null, ua);
  const rules = await api("GET", "/api/agent/rules", null, token, ua);
  const plain = rules.system.filter(r => !r.method && r.tier === "safe");
  const rule = id => rules.system.find(r => r.id === id);
  const backup = rules.system.find(r => !r.method && r.tier === "backup");
  const advanced = rules.system.find(r => !r.method && r.tier === "advanced");
  const picked = [[plain[0], 700 * MB], [plain[1], 0], [backup, 50 * MB], [rule("recycle-bin"), 300 * MB],
    [plain[2], 0], [advanced, 2048 * MB], [plain[3], 0]];
  // A Linux PC gets no rule that only Windows has: its advanced one is left out.
  const items = picked.filter(([r]) => r).map(([r, bytes]) => ({ id: r.id, name: r.name, tier: r.tier, bytes, count: bytes ? 40 : 0,
    why: r.why, admin: !!r.admin }));
  await api("POST", "/api/agent/scan", { label: name, items }, token, ua);
  const id = JSON.parse(command(["pcs"])).find(p => p.name === name).id;
  return { id, token, ua, items, path: `/pc/${id}` };
}

// Presses a button whose form is refused: the same page again, with 400.
async function refused(page, selector) {
  const loaded = page.waitForResponse(r => r.request().isNavigationRequest() && r.status() === 400);
  await page.click(selector);
  await loaded;
  await page.waitForLoadState("load");
}

const inView = locator => locator.evaluate(e => {
  const r = e.getBoundingClientRect();
  return r.top >= 0 && r.bottom <= window.innerHeight;
});

test("the PC's page lists what can be cleaned largest first, totals the ticks and shows a refusal where the eye is", { skip }, async () => {
  const own = await linkOwnPc("Office PC", "windows");
  const [first, , backup, bin, , advanced] = own.items;
  for (const [viewport, extra, suffix] of SIZES) {
    await withPage({ viewport, extra }, async ({ page }) => {
      await page.goto(site.origin + own.path);
      const shown = page.locator("#clean > .items > .item");
      assert.deepEqual(await shown.locator(".item-name").allTextContents(),
        [advanced.name, first.name, bin.name, backup.name]);
      // Only what a job cleans has a box; the others say why.
      assert.equal(await shown.locator("input[name=item]").count(), 2);
      assert.equal(await shown.nth(0).locator("input").isDisabled(), true);
      assert.match(await shown.nth(0).textContent(), /not cleaned by jobs/);
      assert.match(await shown.nth(2).textContent(), /only measured \(empty it from the desktop\)/);
      const fold = page.locator("details.empty-items");
      assert.equal(await fold.locator("summary").textContent(), "3 categories with nothing to clean");
      assert.equal(await fold.getAttribute("open"), null, "folded");
      assert.equal(await fold.locator(".item").first().isVisible(), false);

      const button = page.locator("#clean-selected");
      assert.equal(await button.textContent(), "Clean selected");
      await page.check(`input[value="${first.id}"]`);
      assert.equal(await button.textContent(), "Clean selected (700.0 MB)");
      await page.check(`input[value="${backup.id}"]`);
      assert.equal(await button.textContent(), "Clean selected (750.0 MB)");
      await page.uncheck(`input[value="${first.id}"]`);
      assert.equal(await button.textContent(), "Clean selected (50.0 MB)");
      await page.check(`input[value="${first.id}"]`);
      await fullShot(page, "site-pc-categories" + suffix);

      // A job asked for from the console meanwhile: the refusal comes first in the form, in view and focused.
      command(["clean", String(own.id), first.id]);
      await refused(page, "#clean-selected");
      const error = page.locator("#clean .error[role=alert]");
      assert.equal(await error.textContent(),
        "A clean-up is already waiting for this PC: it runs at the PC's next check, or cancel it first.");
      assert.equal(await error.evaluate(e => e === document.activeElement), true, "focused");
      assert.equal(await inView(error), true, "scrolled into view");
      assert.equal(await button.textContent(), "Clean selected (750.0 MB)", "the ticks and their total kept");
      await shot(page, "site-pc-refused" + suffix);

      // Not fetched yet: the owner takes it back, and the PC never gets it.
      await page.goto(site.origin + own.path);
      assert.match(await page.textContent("#waiting"), /^A clean-up of .* is waiting/);
      await page.locator(".waiting-job").scrollIntoViewIfNeeded();
      await shot(page, "site-pc-waiting" + suffix);
      await follow(page, ".waiting-job button:has-text('Cancel')");
      assert.equal(await page.textContent("#cancelled"), "Cancelled: the PC will not get that job.");
      assert.equal(await page.locator("#waiting").count(), 0);
      assert.equal((await api("GET", "/api/agent/job", null, own.token, own.ua)).Job ?? null, null);

      // Fetched: no Cancel any more.
      command(["clean", String(own.id), first.id]);
      const job = await api("GET", "/api/agent/job", null, own.token, own.ua);
      await page.goto(site.origin + own.path);
      assert.equal(await page.locator(".waiting-job button").count(), 0);
      assert.match(await page.textContent("#fetched"), /^The PC fetched it at its check of .*, so it can no longer be cancelled\.$/);
      await api("POST", `/api/agent/job/${job.Job.ID}/result`, { detail: "", freedBytes: 0, ok: true }, own.token, own.ua);
    });
  }
  // Without the script the button keeps its plain words, and the form still posts.
  const context = await browser.newContext({ viewport: WIDE, javaScriptEnabled: false, reducedMotion: "reduce" });
  try {
    const page = await context.newPage();
    await page.goto(site.origin + "/signin");
    await page.fill("#password", PASSWORD);
    await follow(page, "button:has-text('Sign in')");
    await page.goto(site.origin + own.path);
    await page.check(`input[value="${first.id}"]`);
    assert.equal(await page.textContent("#clean-selected"), "Clean selected");
  } finally { await context.close(); }
});

test("each clean-up reads as a line: when, what by name, what it freed, what it kept and why, its backup", { skip }, async () => {
  const own = await linkOwnPc("Studio PC", "linux");
  const [first, , backup] = own.items;
  await withPage({ viewport: WIDE }, async ({ page }) => {
    await page.goto(site.origin + own.path);
    await page.fill("#folder", "/srv/backups");
    await follow(page, "#backup button");
    await page.check(`input[value="${first.id}"]`);
    await page.check(`input[value="${backup.id}"]`);
    await follow(page, "#clean-selected");
  });
  const job = await api("GET", "/api/agent/job", null, own.token, own.ua);
  assert.equal(job.Policy.BackupDir, "/srv/backups");
  const detail = `${first.id} removed 28 of 30 (2 set aside until the next run); ${backup.id} backup verify FAILED, nothing deleted`;
  await api("POST", `/api/agent/job/${job.Job.ID}/result`, { detail, freedBytes: 9751757, ok: true }, own.token, own.ua);
  for (const [viewport, extra, suffix] of SIZES) {
    await withPage({ viewport, extra }, async ({ page }) => {
      await page.goto(site.origin + own.path);
      const line = page.locator(".job.ok").first();
      assert.equal(await line.locator(".job-freed").textContent(), "9.3 MB freed");
      assert.ok(parseFloat(await line.locator(".job-freed").evaluate(e => getComputedStyle(e).fontSize)) >= 20,
        "the freed bytes stand out");
      assert.equal(await line.locator(".job-items").textContent(), `${first.name}, ${backup.name}`);
      assert.deepEqual(await line.locator(".job-lines li").allTextContents(), [
        `${first.name}: 28 of 30 files removed (2 set aside until the next run)`,
        `${backup.name}: kept: backup verify FAILED, nothing deleted`]);
      assert.equal(await line.locator(".job-backup").textContent(), "Backup in /srv/backups");
      const time = line.locator(".job-head time");
      assert.notEqual(await time.textContent(), await time.getAttribute("title"), "the reader's own time");
      const raw = line.locator("details.raw");
      assert.equal(await raw.locator("pre").isVisible(), false);
      await raw.locator("summary").click();
      assert.equal(await raw.locator("pre").textContent(), detail);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
      await line.scrollIntoViewIfNeeded();
      fs.mkdirSync(SHOTS, { recursive: true });
      await page.locator("#jobs").screenshot({ path: path.join(SHOTS, "site-pc-jobs" + suffix + ".png"), animations: "disabled" });
    });
  }
});

test("the backup folder takes a full path of the PC's own system and says Saved", { skip }, async () => {
  const own = await linkOwnPc("Lab PC", "linux");
  for (const [viewport, extra, suffix] of SIZES) {
    await withPage({ viewport, extra }, async ({ page }) => {
      await page.goto(site.origin + own.path);
      assert.match(await page.textContent(".card .note"), / · Linux · /);
      assert.equal(await page.getAttribute("#folder", "placeholder"), "/srv/backups");
      await page.fill("#folder", "D:\\Backups");
      await refused(page, "#backup button");
      const error = page.locator("#backup .error[role=alert]");
      assert.equal(await error.textContent(),
        "This PC runs Linux: the backup folder must be a full path that starts with /, such as /srv/backups.");
      assert.equal(await error.evaluate(e => e === document.activeElement), true);
      assert.equal(await inView(error), true);
      assert.equal(await page.inputValue("#folder"), "D:\\Backups", "kept as typed");
      await shot(page, "site-pc-folder-refused" + suffix);
      await page.fill("#folder", "/srv/backups" + suffix);
      await follow(page, "#backup button");
      const saved = page.locator("#backup .saved");
      assert.equal(await saved.textContent(), "Saved.");
      assert.equal(await inView(saved), true, "the card in view");
      assert.equal(await page.inputValue("#folder"), "/srv/backups" + suffix);
      await shot(page, "site-pc-folder-saved" + suffix);
    });
  }
});

// Tabs through the whole page: every visible control is reached, shows
// where the focus is, and has a name. Answers the number of controls.
async function everyControlByKeyboard(page) {
  const controls = await page.$$eval("a[href], button:not(:disabled), input:not([type=hidden]):not(:disabled), select, textarea, summary",
    els => els.filter(e => e.checkVisibility()).map((e, i) => { e.dataset.k = i; return e.outerHTML.slice(0, 90); }));
  const reached = new Set();
  await page.evaluate(() => document.activeElement?.blur());
  for (let i = 0; i < controls.length + 10; i++) {
    await page.keyboard.press("Tab");
    const seen = await page.evaluate(() => {
      const e = document.activeElement;
      const s = getComputedStyle(e);
      const ring = (s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== "none";
      const named = e.matches("input, select, textarea") ? e.labels.length > 0 || !!e.getAttribute("aria-label")
        : e.textContent.trim() !== "" || !!e.getAttribute("aria-label");
      return { k: e.dataset.k, ring, named, html: e.outerHTML.slice(0, 90) };
    });
    if (seen.k === undefined) continue;
    assert.ok(seen.ring, "focus is seen on " + seen.html);
    assert.ok(seen.named, "a label for " + seen.html);
    reached.add(Number(seen.k));
  }
  assert.deepEqual(controls.filter((_, i) => !reached.has(i)), [], "every control is reached");
  return controls.length;
}

test("the PC's page can be used with the keyboard alone: every control in turn, its focus seen, each labelled", { skip }, async () => {
  const own = await linkOwnPc("Keys PC", "windows");
  command(["clean", String(own.id), own.items[0].id]);
  await withPage({ viewport: WIDE }, async ({ page }) => {
    await page.goto(site.origin + own.path);
    await page.click("details.empty-items summary");
    assert.ok(await everyControlByKeyboard(page) > 15);
    // Space ticks a box and the total follows, as with a pointer.
    await page.focus(`input[value="${own.items[0].id}"]`);
    await page.keyboard.press("Space");
    assert.equal(await page.textContent("#clean-selected"), "Clean selected (700.0 MB)");
    await page.keyboard.press("Tab");
    await shot(page, "site-pc-keyboard");
  });
});

test("every other owner page can be used with the keyboard alone", { skip }, () =>
  withPage({ viewport: WIDE }, async ({ page }) => {
    for (const [where, least] of [["/", 5], ["/rules", 5], ["/release", 4]]) {
      await page.goto(site.origin + where);
      assert.ok(await everyControlByKeyboard(page) >= least, where);
    }
    // The undo's own question, reached from a clean-up of a PC of its own
    // that can be undone.
    const own = await linkOwnPc("Keys undo PC", "linux");
    command(["clean", String(own.id), own.items[0].id]);
    const job = await api("GET", "/api/agent/job", null, own.token, own.ua);
    await api("POST", `/api/agent/job/${job.Job.ID}/result`,
      { detail: `${own.items[0].id} removed 1 of 1`, freedBytes: 1024, ok: true, undoable: true }, own.token, own.ua);
    await page.goto(site.origin + own.path);
    await follow(page, "form.undo button");
    assert.equal(await page.textContent("h1"), "Undo this clean-up?");
    assert.ok(await everyControlByKeyboard(page) >= 3, "the undo's page");

    // And the sign-in, in a browser that is not signed in.
    const outside = await browser.newContext({ viewport: WIDE, locale: "en-GB", reducedMotion: "reduce" });
    try {
      const signin = await outside.newPage();
      await signin.goto(site.origin + "/");
      assert.ok(await everyControlByKeyboard(signin) >= 2, "the sign-in page");
    } finally { await outside.close(); }
  }));
// ---- end of the PC's page
