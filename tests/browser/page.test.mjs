// The status page against a stand-in control server.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import path from "node:path";
import { FRESH, KEY, NOW_S, SHOTS, eventually, launch, open, shot, sleep, visibleCards } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// Runs a body against a fresh page and checks what every page must hold.
async function withPage(opts, body) {
  const p = await open(browser, opts);
  try {
    await body(p);
    p.app.verify();
  } finally { await p.close(); }
}

const text = (page, sel) => page.textContent(sel);
const connected = { phase: "connected", connected: true };

test("all cards and the activity panel stay hidden until the first snapshot", () =>
  withPage({ wait: false }, async ({ page, app }) => {
    let release;
    app.answers["/s"] = () => new Promise(r => { release = r; });
    await page.reload();
    await eventually(() => assert.ok(release));
    assert.deepEqual(await visibleCards(page), []);
    assert.equal(await page.isHidden("#more"), true);
    assert.equal(await text(page, "#wtitle"), "Connecting");
    assert.equal(await text(page, "#wmsg"), "This takes about a minute. You can keep using your computer.");
    assert.equal(await text(page, "#safe"), "0 B");
    release({ body: JSON.stringify(FRESH) });
    await eventually(async () => assert.deepEqual(await visibleCards(page), ["v-welcome"]));
  }));

test("each snapshot shows exactly the card its phase, busy and connected pick", () =>
  withPage({}, async ({ page, app }) => {
    const cases = [
      [{ phase: "connected", busy: true, connected: true }, "v-work", true],
      [{ phase: "working" }, "v-work", true],
      [{ phase: "welcome", busy: true }, "v-work", true],
      [{ phase: "error", connected: true }, "v-error", true],
      [{ phase: "error", error: "x" }, "v-error", true],
      [connected, "v-done", true],
      [{ phase: "welcome", connected: true }, "v-done", true],
      [{ phase: "welcome" }, "v-welcome", false],
      [{ phase: "welcome", error: "That code does not look right." }, "v-welcome", true],
    ];
    for (const [snap, card, panel] of cases) {
      await app.next({ ...snap, version: "7.7." + card.length });
      const name = JSON.stringify(snap);
      await eventually(async () => assert.deepEqual(await visibleCards(page), [card], name));
      assert.equal(await page.isVisible("#more"), panel, "activity panel for " + name);
      assert.equal(await text(page, "#ver"), "v7.7." + card.length);
    }
  }));

test("the work card shows title, message, steps with escaped texts and the bar", () =>
  withPage({ reducedMotion: "reduce" }, async ({ page, app }) => {
    const steps = [
      { id: "pair", label: "Checking <b>your</b> code", state: "done", detail: 'A & "B" <i>' },
      { id: "online", label: "Reaching Sorvel", state: "active", detail: "" },
      { id: "scan", label: "Measuring", state: "error", detail: "Disk <gone>" },
      { id: "send", label: "Sending", state: "skipped" },
      { id: "setup", label: "Setting up", state: "pending", detail: "" },
    ];
    await app.next({ phase: "working", busy: true, title: "", message: "", percent: 0, steps });
    await eventually(async () => assert.equal(await text(page, "#wtitle"), "Working"));
    assert.equal(await text(page, "#wmsg"), "");
    const rows = await page.$$eval("#steps > li", lis => lis.map(li => ({
      state: li.className, label: li.querySelector("b").textContent, detail: li.querySelector("small").textContent,
      markup: li.querySelectorAll("b b, small i").length,
    })));
    assert.deepEqual(rows, steps.map(s => ({ state: "st " + s.state, label: s.label, detail: s.detail ?? "", markup: 0 })));

    const fill = () => page.$eval("#bar", b => Math.round(100 * b.offsetWidth / b.parentNode.offsetWidth));
    for (const [percent, width] of [[0, 6], [3, 6], [50, 50], [100, 100]]) {
      await app.next({ phase: "working", busy: true, title: "Connecting this PC", percent, steps: steps.slice(0, 2) });
      await eventually(async () => assert.equal(await fill(), width, `percent ${percent}`));
    }
    assert.equal(await text(page, "#wtitle"), "Connecting this PC");
    assert.equal(await page.$$eval("#steps > li", l => l.length), 2, "the list is rebuilt on each poll");
  }));

test("a step state outside the known ones cannot reach the markup", () =>
  withPage({}, async ({ page, app }) => {
    await app.next({ phase: "working", steps: [{ id: "x", label: "L", state: 'done" onclick="x', detail: "" }] });
    await eventually(async () => assert.equal(await page.$eval("#steps li", li => li.className), "st pending"));
    assert.equal(await page.$eval("#steps li", li => li.hasAttribute("onclick")), false);
  }));

test("sizes follow the page's own rounding", () =>
  withPage({}, async ({ page, app }) => {
    const K = 1024, T = K ** 4;
    const cases = [
      [0, "0 B"], [undefined, "0 B"], [512, "512 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"],
      [Math.round(99.9 * K), "99.9 KB"], [Math.round(99.96 * K), "100.0 KB"], [100 * K, "100 KB"],
      [150 * K, "150 KB"], [Math.round(1.05 * K * K), "1.1 MB"], [3 * K ** 3, "3.0 GB"], [5000 * T, "5000 TB"],
    ];
    for (const [bytes, shown] of cases) {
      await app.next({ ...connected, safeBytes: bytes, allBytes: bytes });
      await eventually(async () => assert.equal(await text(page, "#safe"), shown, `${bytes} bytes`));
    }
  }));

test("the review line gives what is left beyond the safe part, only when above zero", () =>
  withPage({}, async ({ page, app }) => {
    const cases = [
      [1024, 3 * 1024, "Another 2.0 KB is waiting for your review on the website."],
      [2048, 2048, ""],
      [4096, 1024, ""],
      [0, 500, "Another 500 B is waiting for your review on the website."],
    ];
    for (const [safeBytes, allBytes, line] of cases) {
      await app.next({ ...connected, safeBytes, allBytes, notice: `${safeBytes}/${allBytes}` });
      await eventually(async () => assert.equal(await text(page, "#notice"), `${safeBytes}/${allBytes}`));
      assert.equal(await text(page, "#review"), line, `${safeBytes} of ${allBytes}`);
    }
  }));

test("the age of the last check is counted on the page's clock", () =>
  withPage({}, async ({ page, app }) => {
    const cases = [
      [0, "Not checked yet"], [-30, "Checked just now"], [59, "Checked just now"], [90, "Last check 2 min ago"],
      [3599, "Last check 60 min ago"], [5400, "Last check 2 h ago"], [24 * 3600, "Last check 1 days ago"],
      [36 * 3600, "Last check 2 days ago"],
    ];
    for (const [ago, shown] of cases) {
      let lastScan = 0;
      // Made at the page time of the poll it answers; the clock stands still until the answer is drawn.
      app.answers["/s"] = async () => {
        await app.still();
        const now = Math.floor(await page.evaluate(() => Date.now()) / 1000);
        lastScan = ago === 0 ? 0 : now - ago;
        return { body: JSON.stringify({ ...FRESH, ...connected, lastScan }) };
      };
      await app.next();
      await eventually(async () => {
        const [now, t] = await page.evaluate(() => [Math.floor(Date.now() / 1000), document.getElementById("last").textContent]);
        if (ago !== 0) assert.equal(now - lastScan, ago, "the clock stood still");
        assert.equal(t, shown, `${ago} s ago`);
      });
    }
  }));

test("the update banner, notice and error card show the snapshot's texts as plain text", () =>
  withPage({}, async ({ page, app }) => {
    await app.next({ ...connected, update: "1.4.0<b>", notice: "Last cleanup freed <3 GB>" });
    await eventually(async () => assert.equal(await page.isVisible("#upd"), true));
    assert.equal(await text(page, "#updtxt"), "A newer version (1.4.0<b>) is available.");
    assert.equal(await text(page, "#notice"), "Last cleanup freed <3 GB>");
    assert.equal(await page.$$eval("#upd b, #notice *", e => e.length), 0);

    await app.next({ ...connected, update: "" });
    await eventually(async () => assert.equal(await page.isVisible("#upd"), false));

    for (const [error, reported, box, note] of [
      ["", false, "Unknown problem.", ""],
      ["Sorvel could not <be> reached.", true, "Sorvel could not <be> reached.", "A problem report was sent to Sorvel so this can be fixed."],
    ]) {
      await app.next({ phase: "error", error, reported });
      await eventually(async () => assert.equal(await text(page, "#errtxt"), box));
      assert.equal(await text(page, "#repnote"), note);
    }
  }));

test("only the card on show is redrawn", () =>
  withPage({}, async ({ page, app }) => {
    await app.next({ ...connected, safeBytes: 1024 });
    await eventually(async () => assert.equal(await text(page, "#safe"), "1.0 KB"));
    await app.next({ ...connected, busy: true, safeBytes: 5 * 1024 * 1024, title: "Checking this PC" });
    await eventually(async () => assert.equal(await text(page, "#wtitle"), "Checking this PC"));
    assert.equal(await text(page, "#safe"), "1.0 KB");
  }));

test("the code input shapes what is typed and Connect follows it", () =>
  withPage({}, async ({ page, app }) => {
    const code = page.locator("#code");
    assert.equal(await page.isDisabled("#go"), true);
    await code.pressSequentially("r 3 v t 8 h w");
    assert.equal(await code.inputValue(), "R3VT-8HW");
    assert.equal(await page.isDisabled("#go"), true, "seven characters");
    await code.press("Enter");
    await code.pressSequentially(" n");
    assert.equal(await code.inputValue(), "R3VT-8HWN");
    assert.equal(await page.isDisabled("#go"), false, "eight characters");
    await code.pressSequentially("xy");
    assert.equal(await code.inputValue(), "R3VT-8HWN", "nothing past eight");
    await code.press("Backspace");
    await code.press("Backspace");
    await code.press("Backspace");
    await code.press("Backspace");
    assert.equal(await code.inputValue(), "R3VT", "no hyphen for four");
    await code.press("ArrowLeft");
    await code.press("ArrowLeft");
    await code.pressSequentially("x9");
    assert.equal(await code.inputValue(), "R3X9-VT", "typed in the middle");
    await code.pressSequentially("k");
    assert.equal(await code.inputValue(), "R3X9-KVT", "the caret stays after what was typed");
    await code.fill("abcd&ef12");
    assert.equal(await code.inputValue(), "ABCD-EF12");
    assert.equal(await page.isDisabled("#go"), false);
    assert.equal(app.count("/connect"), 0, "Enter with the button disabled sends nothing");
  }));

test("Enter connects once, the answer brings one snapshot, and the chain keeps its beat", () =>
  withPage({}, async ({ page, app }) => {
    await app.advance(100);
    const polls = app.count("/s");
    await page.locator("#code").pressSequentially("r3vt8hwn");
    app.show({ phase: "working", busy: true, title: "Connecting this PC", steps: [
      { id: "pair", label: "Checking your code", state: "active", detail: "" }] });
    await page.locator("#code").press("Enter");
    await eventually(async () => assert.deepEqual(await visibleCards(page), ["v-work"]));
    assert.equal(app.count("/connect"), 1);
    assert.deepEqual(JSON.parse(app.last("/connect").body), { code: "R3VT-8HWN" });
    assert.equal(app.count("/s"), polls + 1, "one snapshot right after the answer");
    assert.equal(await page.isDisabled("#go"), true);
    await page.locator("#code").press("Enter");
    await page.click("#go", { force: true }).catch(() => {});
    assert.equal(app.count("/connect"), 1, "disabled after a press");

    // The chain's next poll is still the idle one, 1,800 ms after the last.
    await app.advance(1600);
    assert.equal(app.count("/s"), polls + 1, "the extra snapshot scheduled nothing");
    await app.advance(200);
    assert.equal(app.count("/s"), polls + 2);
    await app.advance(650);
    assert.equal(app.count("/s"), polls + 3, "busy: the next one after 500 ms");
  }));

test("editing the code after a press enables Connect again", () =>
  withPage({}, async ({ page, app }) => {
    const code = page.locator("#code");
    await code.pressSequentially("r3vt8hwn");
    await page.click("#go");
    await eventually(() => assert.equal(app.count("/connect"), 1));
    assert.equal(await page.isDisabled("#go"), true);
    await code.press("End");
    await code.press("Backspace");
    assert.equal(await page.isDisabled("#go"), true);
    await code.press("n");
    assert.equal(await page.isDisabled("#go"), false);
    await code.press("Enter");
    await eventually(() => assert.equal(app.count("/connect"), 2));
  }));

test("the plan controls show the plan", () =>
  withPage({}, async ({ page, app }) => {
    const lastScan = Date.UTC(2026, 2, 1, 9) / 1000;
    const cases = [
      ["off", 7, { on: false, auto: false, days: "7", locked: true, note: "Automatic checks are off." }],
      ["", 3, { on: true, auto: false, days: "3", locked: false, note: "Next automatic check: 4 Mar" }],
      ["auto", 14, { on: true, auto: true, days: "14", locked: false, note: "Next automatic check: 15 Mar" }],
      ["prepare", 0, { on: true, auto: false, days: "14", locked: false, note: "Next automatic check: 1 Mar" }],
      ["prepare", 90, { on: true, auto: false, days: "", locked: false, note: "Next automatic check: 30 May" }],
      ["prepare", 30, { on: true, auto: false, days: "30", locked: false, note: "Next automatic check: 31 Mar" }],
    ];
    for (const [mode, days, want] of cases) {
      await app.next({ ...connected, lastScan, mode, days, notice: mode + days });
      await eventually(async () => assert.equal(await text(page, "#notice"), mode + days));
      const got = await page.evaluate(() => {
        const $ = id => document.getElementById(id);
        return { on: $("pon").checked, auto: $("pauto").checked, days: $("pdays").value,
                 locked: $("pdays").disabled && $("pauto").disabled, note: $("pnext").textContent };
      });
      assert.deepEqual(got, want, `mode "${mode}", days ${days}`);
    }
    assert.equal(await page.$eval("#pdays", s => s.selectedIndex), 4, "30 is the fifth choice");
  }));

test("changing a plan control sends the plan at once", () =>
  withPage({}, async ({ page, app }) => {
    await app.next({ ...connected, mode: "prepare", days: 7, lastScan: NOW_S });
    await page.waitForSelector("#v-done:not([hidden])");
    const steps = [
      [() => page.click("#pon"), { mode: "off", days: 7 }, true],
      [() => page.click("#pon"), { mode: "prepare", days: 7 }, false],
      [() => page.click("#pauto"), { mode: "auto", days: 7 }, false],
      [() => page.selectOption("#pdays", "30"), { mode: "auto", days: 30 }, false],
      [() => page.click("#pauto"), { mode: "prepare", days: 30 }, false],
    ];
    for (const [act, body, locked] of steps) {
      const before = app.count("/schedule");
      await act();
      await eventually(() => assert.equal(app.count("/schedule"), before + 1));
      assert.deepEqual(JSON.parse(app.last("/schedule").body), body);
      assert.equal(await page.isDisabled("#pdays"), locked);
      assert.equal(await page.isDisabled("#pauto"), locked);
    }
  }));

test("polls leave the plan controls alone while one of them has the focus", () =>
  withPage({}, async ({ page, app }) => {
    await app.next({ ...connected, mode: "prepare", days: 7 });
    await page.waitForSelector("#v-done:not([hidden])");
    for (const id of ["pdays", "pauto", "pon"]) {
      await page.focus("#" + id);
      await app.next({ ...connected, mode: "off", days: 30, notice: "focus on " + id });
      await eventually(async () => assert.equal(await text(page, "#notice"), "focus on " + id));
      assert.deepEqual(await page.evaluate(() => [pon.checked, pdays.value, pdays.disabled]), [true, "7", false], id);
    }
    await page.focus("#again");
    await app.next({ ...connected, mode: "off", days: 30, notice: "focus elsewhere" });
    await eventually(async () => assert.deepEqual(
      await page.evaluate(() => [pon.checked, pdays.value, pdays.disabled]), [false, "30", true]));
    assert.equal(app.count("/schedule"), 0, "a redraw is not a change");
  }));

test("each button posts its action", () =>
  withPage({}, async ({ page, app }) => {
    const cases = [
      [connected, "#again", "/scan", {}],
      [connected, "#site", "/open", { what: "site" }],
      [{ ...connected, update: "1.4.0" }, "#updbtn", "/update", {}],
      [{ phase: "error", error: "x" }, "#folder", "/open", { what: "logs" }],
      [{ phase: "error", error: "x" }, "#retry", "/reset", {}],
    ];
    for (const [snap, button, path, body] of cases) {
      await app.next(snap);
      if (button === "#folder") await page.click("#more summary");
      await page.waitForSelector(button, { state: "visible" });
      const before = app.requests.length;
      await page.click(button);
      await eventually(() => assert.ok(app.requests.slice(before).some(r => r.path === path), button));
      const sent = app.requests.slice(before).find(r => r.path === path);
      assert.equal(sent.method, "POST");
      assert.deepEqual(JSON.parse(sent.body), body, button);
    }
  }));

test("disconnect asks first and posts only when the user agrees", () =>
  withPage({ snap: connected }, async ({ page, app }) => {
    const asked = [];
    for (const agree of [false, true]) {
      page.once("dialog", d => { asked.push([d.type(), d.message()]); agree ? d.accept() : d.dismiss(); });
      await page.click("#disc");
      await app.settle();
      assert.equal(app.count("/disconnect"), agree ? 1 : 0);
    }
    const q = "Disconnect this PC from Sorvel? Its schedule and saved connection are removed.";
    assert.deepEqual(asked, [["confirm", q], ["confirm", q]]);
    assert.equal(app.last("/disconnect").body, "{}");
  }));

test("the undo names the clean-up it showed, asks in the page, and a refusal is shown with the offer asked again", () =>
  withPage({ snap: connected }, async ({ page, app }) => {
    const offer = (job, bytes) => ({ body: JSON.stringify({ ok: true, job, at: NOW_S - 3600, categories: ["Temporary files", "Thumbnails"], bytes }) });
    app.answers["/undo"] = () => offer("j-shown", 2048);
    const refusal = "A newer clean-up has run since this one was shown, so nothing was undone. Look at what the undo offers now.";
    app.answers["/restore"] = () => ({ body: JSON.stringify({ ok: false, error: refusal }) });
    const dialogs = [];
    page.on("dialog", d => { dialogs.push(d.message()); d.dismiss(); });
    await page.click("#more summary");
    await page.waitForSelector("#undo:not([hidden])");
    assert.equal(await text(page, "#undo"), "Undo the last clean-up (2.0 KB)");
    assert.equal(await page.isVisible("#undonote"), false);

    // Asked in the page, with the categories by name and the website's way
    // of writing a moment; Escape and "Keep them deleted" both leave it.
    const whenShown = await page.evaluate(t => new Date(t * 1000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }), NOW_S - 3600);
    for (const leave of [() => page.keyboard.press("Escape"), () => page.click("#no")]) {
      await page.click("#undo");
      await page.waitForSelector("#v-confirm:not([hidden])");
      assert.equal(await text(page, "#confirmtxt"), "Put back the 2.0 KB that the clean-up of " + whenShown +
        " deleted (Temporary files, Thumbnails)? A file of the same name made since stays; the restored one goes beside it.");
      assert.equal(await page.evaluate(() => document.activeElement.id), "yes");
      await leave();
      await page.waitForSelector("#v-confirm", { state: "hidden" });
      assert.equal(await page.evaluate(() => document.activeElement.id), "undo", "the focus goes back where it was");
    }
    assert.equal(app.count("/restore"), 0);

    // A check cleans again while the question is open.
    await page.click("#undo");
    app.answers["/undo"] = () => offer("j-newer", 4096);
    await page.click("#yes");
    await eventually(async () => assert.equal(await text(page, "#undonote"), refusal));
    assert.deepEqual(JSON.parse(app.last("/restore").body), { job: "j-shown" });
    await eventually(async () => assert.equal(await text(page, "#undo"), "Undo the last clean-up (4.0 KB)"));
    assert.equal(await page.isVisible("#undo"), true);
    assert.equal(await page.getAttribute("#undonote", "role"), "alert");

    app.answers["/restore"] = () => ({ body: '{"ok":true,"error":""}' });
    await page.click("#undo");
    await page.click("#yes");
    await eventually(() => assert.deepEqual(JSON.parse(app.last("/restore").body), { job: "j-newer" }));
    await app.settle();
    assert.equal(await page.isVisible("#undonote"), false, "the last refusal goes with the next try");
    assert.equal(await page.isHidden("#undo"), true);
    assert.deepEqual(dialogs, [], "no box of the browser's own");
  }));

test("after a clean-up its result stands first in the card, with its undo beside it while it can be taken back", () =>
  withPage({ snap: connected }, async ({ page, app }) => {
    assert.equal(await page.isVisible("#result"), false, "nothing cleaned yet");
    const job = { job: "j-9", at: NOW_S - 60, freed: 9.3 * 1024 * 1024, categories: ["Temporary files", "Browser caches"] };
    app.answers["/undo"] = () => ({ body: JSON.stringify({ ok: true, job: "j-9", at: NOW_S - 60, categories: job.categories, bytes: job.freed }) });
    await app.next({ ...connected, safeBytes: 1024, lastJob: job });
    await page.waitForSelector("#result:not([hidden])");
    const whenDone = await page.evaluate(t => new Date(t * 1000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }), job.at);
    assert.equal(await text(page, "#freed"), "Freed 9.3 MB");
    assert.equal(await text(page, "#freedwhat"), "Temporary files, Browser caches · " + whenDone);
    assert.equal(await text(page, "#safe"), "1.0 KB", "the big figure is what is left");
    await page.waitForSelector("#undotop:not([hidden])");
    const top = await page.$eval("#result", e => e.getBoundingClientRect().top);
    const badge = await page.$eval("#v-done .badge", e => e.getBoundingClientRect().top);
    assert.ok(top < badge, "above everything else in the card");
    await page.click("#undotop");
    await page.waitForSelector("#v-confirm:not([hidden])");
    await page.click("#yes");
    await eventually(() => assert.deepEqual(JSON.parse(app.last("/restore").body), { job: "j-9" }));

    // A newer clean-up is the one that can be taken back: no undo beside this one.
    app.answers["/undo"] = () => ({ body: JSON.stringify({ ok: true, job: "j-10", at: NOW_S, categories: ["x"], bytes: 5 }) });
    await app.next({ ...connected, lastJob: { ...job, job: "j-8" } });
    await eventually(async () => assert.equal(await page.isHidden("#undotop"), true));
  }));

test("a refused code or an unlinked PC shows the code form with the website's words, and the host in every view", () =>
  withPage({}, async ({ page, app }) => {
    const server = "sorvel.example:8443";
    await app.next({ server });
    await page.waitForSelector("#v-welcome:not([hidden])");
    assert.equal(await page.isVisible("#werr"), false);
    assert.equal(await text(page, "#wsite"), "Website: " + server);

    await page.locator("#code").pressSequentially("r3vt8hw1");
    await app.next({ server, error: "That code is not known.", advice: "Check the code; a code works once and for 15 minutes." });
    await page.waitForSelector("#werr:not([hidden])");
    assert.equal(await text(page, "#werr"), "That code is not known.Check the code; a code works once and for 15 minutes.");
    assert.equal(await page.inputValue("#code"), "R3VT-8HW1", "a typo is mended where it was typed");

    await app.next({ ...connected, server });
    await page.waitForSelector("#v-done:not([hidden])");
    assert.equal(await text(page, "#dsite"), "Website: " + server);
    await app.next({ ...connected, server, phase: "error", error: "E" });
    await page.waitForSelector("#v-error:not([hidden])");
    assert.equal(await text(page, "#esite"), "Website: " + server);

    const words = "This PC is not linked to the website. Connect it again with a new code.";
    await app.next({ server, error: words });
    await page.waitForSelector("#v-welcome:not([hidden])");
    assert.equal(await text(page, "#werrtxt"), words);
    assert.equal(await text(page, "#wadvice"), "");
    assert.equal(await page.inputValue("#code"), "", "the used code is of no more use");
    assert.equal(await page.isDisabled("#go"), true);
    await shot(page, "welcome-unlinked");
  }));

test("the list of what a clean-up would delete shows once the agent's run of it has ended", () =>
  withPage({ snap: connected }, async ({ page, app }) => {
    const list = { at: NOW_S - 5, backupDir: "/home/ann/Backups", categories: [
      { id: "temp", name: "Temporary files", note: "", files: 14, bytes: 3 * 1024 * 1024, folderCount: 3,
        folders: [{ path: "/tmp/<b>x</b>", bytes: 2 * 1024 * 1024, files: 12 }, { path: "/var/tmp/a", bytes: 1024 * 1024, files: 2 }],
        largest: [{ path: "/tmp/<b>x</b>/big.tmp", bytes: 1024 * 1024, files: 1 }] },
      { id: "adv", name: "Old installers", note: "skipped (advanced, manual)", files: 0, bytes: 0, folderCount: 0, folders: [], largest: [] }] };
    app.answers["/preview"] = () => ({ body: '{"ok":true}' });
    app.answers["/previewed"] = () => ({ body: JSON.stringify(list) });
    assert.equal(await page.isVisible("#preview"), false);
    await page.click("#look");
    await app.next({ ...connected, busy: true, phase: "working", title: "Looking at what a clean-up would delete" });
    await page.waitForSelector("#v-work:not([hidden])");
    assert.equal(await page.isVisible("#preview"), false);
    await app.next(connected);
    await page.waitForSelector("#preview:not([hidden])");
    assert.equal(app.count("/preview"), 1);
    assert.match(await text(page, "#previewnote"), /stays on this PC: the website gets only the totals\. Backup folder: \/home\/ann\/Backups\.$/);
    const summaries = await page.$$eval("#preview summary", s => s.map(e => e.innerText.replace(/\s+/g, " ").trim()));
    assert.deepEqual(summaries, ["Temporary files 3.0 MB in 14 files", "Old installers nothing: skipped (advanced, manual)"]);
    await page.click("#preview summary >> nth=0");
    assert.deepEqual(await page.$$eval("#preview details >> nth=0 >> li", l => l.map(e => e.innerText.replace(/\s+/g, " ").trim())),
      ["/tmp/<b>x</b> 2.0 MB · 12 files", "/var/tmp/a 1.0 MB · 2 files", "/tmp/<b>x</b>/big.tmp 1.0 MB"]);
    assert.equal(await page.$$eval("#preview b", b => b.filter(e => e.textContent === "x").length), 0, "paths are text, never markup");
    assert.equal(await text(page, "#preview .more"), "and 13 more files in 1 more folders");
    await shot(page, "preview");
    await app.next({ ...connected, phase: "error", error: "E" });
    await page.waitForSelector("#v-error:not([hidden])");
    assert.equal(await page.isVisible("#preview"), false, "only beside the connected card");
  }));

test("the keyboard alone reaches every control of each view in reading order, each with a name and a visible focus", () =>
  withPage({}, async ({ page, app }) => {
    // The focused element's id (or its role and text), its accessible name and whether a focus ring shows.
    const tabThrough = async (count) => {
      // A click on the header starts the tabbing from the top of the page.
      await page.click("header span");
      const seen = [];
      for (let i = 0; i < count; i++) {
        await page.keyboard.press("Tab");
        seen.push(await page.evaluate(() => {
          const e = document.activeElement;
          const name = (e.labels && e.labels[0]?.textContent) || e.getAttribute("aria-label") || e.textContent;
          const ring = getComputedStyle(e).outlineStyle !== "none" || getComputedStyle(e).boxShadow !== "none";
          return { at: e.id || e.tagName.toLowerCase(), named: !!(name && name.trim()), ring };
        }));
      }
      return seen;
    };
    const ids = seen => seen.map(x => x.at);

    await page.waitForSelector("#v-welcome:not([hidden])");
    await page.locator("#code").pressSequentially("r3vt8hwn");
    let seen = await tabThrough(2);
    assert.deepEqual(ids(seen), ["code", "go"]);

    app.answers["/undo"] = () => ({ body: JSON.stringify({ ok: true, job: "j-1", at: NOW_S, categories: ["T"], bytes: 9 }) });
    await app.next({ ...connected, update: "1.4.0", mode: "prepare", days: 7, lastJob: { job: "j-1", at: NOW_S, freed: 9, categories: ["T"] } });
    await page.waitForSelector("#undotop:not([hidden])");
    seen = await tabThrough(10);
    assert.deepEqual(ids(seen), ["undotop", "updbtn", "site", "again", "disc", "look", "pdays", "pon", "pauto", "summary"]);
    for (const x of seen) {
      assert.ok(x.named, x.at + " has a name");
      assert.ok(x.ring, x.at + " shows where the focus is");
    }
    // The undo's question takes the focus, and Escape gives it back.
    for (let i = 0; i < 9; i++) await page.keyboard.press("Shift+Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "undotop", "back the same way");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#v-confirm:not([hidden])");
    assert.equal(await page.evaluate(() => document.activeElement.id), "yes");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "no");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => document.activeElement.id), "undotop");

    await app.next({ ...connected, phase: "error", error: "E" });
    await page.waitForSelector("#v-error:not([hidden])");
    seen = await tabThrough(2);
    assert.deepEqual(ids(seen), ["retry", "summary"]);
  }));

test("automatic checks that could not be set up are said in place of the next date", () =>
  withPage({ snap: { ...connected, mode: "prepare", days: 7, lastScan: NOW_S } }, async ({ page, app }) => {
    await page.waitForSelector("#v-done:not([hidden])");
    assert.match(await text(page, "#pnext"), /^Next automatic check: /);
    const why = "Automatic checks are not set up (could not start crontab: No such file or directory). " +
      "Automatic checks need cron: install it. Then press Check again.";
    await app.next({ ...connected, mode: "prepare", days: 7, lastScan: NOW_S, schedule: why });
    await eventually(async () => assert.equal(await text(page, "#pnext"), why));
    assert.equal(await page.getAttribute("#pnext", "class"), "note warn");
    await shot(page, "done-no-schedule");
  }));

test("the report button answers for four seconds", () =>
  withPage({ snap: connected }, async ({ page, app }) => {
    await page.click("#more summary");
    const cases = [
      [{ body: '{"ok":true}' }, "Report sent. Thank you"],
      [{ body: '{"ok":false}' }, "Could not send report"],
      [{ status: 403, type: "text/plain", body: "forbidden\n" }, "Could not send report"],
      ["abort", "Could not send report"],
    ];
    for (const [answer, shown] of cases) {
      app.answers["/report"] = () => answer;
      await page.click("#rep");
      await eventually(async () => assert.equal(await text(page, "#rep"), shown));
      assert.equal(await page.isDisabled("#rep"), true);
      assert.equal(app.last("/report").body, "{}");
      await app.advance(3950, 3950);
      assert.equal(await text(page, "#rep"), shown, "still within four seconds");
      await app.advance(100, 100);
      assert.equal(await text(page, "#rep"), "Send report to Sorvel");
      assert.equal(await page.isDisabled("#rep"), false);
    }
  }));

test("the activity panel fetches the log on every opening and shows its end", () =>
  withPage({ snap: connected }, async ({ page, app }) => {
    assert.equal(await text(page, "#log"), "Loading...");
    assert.equal(app.count("/log"), 0);
    const toggle = () => page.click("#more summary");
    const cases = [
      ["", "Nothing logged yet."],
      [Array.from({ length: 120 }, (_, i) => `2026-03-05 12:00:${i} INFO line ${i} ` + "x".repeat(90)).join("\n"), null],
    ];
    for (const [log, shown] of cases) {
      app.log = log;
      await toggle();
      await eventually(async () => assert.equal(await text(page, "#log"), shown ?? log));
      await toggle();
    }
    assert.equal(app.count("/log"), 2, "closing fetches nothing");
    await toggle();
    await eventually(async () => {
      const [top, height, client, width, scrollWidth] = await page.$eval("#log", b => [b.scrollTop, b.scrollHeight, b.clientHeight, b.clientWidth, b.scrollWidth]);
      assert.ok(height > client && Math.abs(top + client - height) <= 1, "scrolled to the end");
      assert.ok(client <= 190, "at most 190 px high");
      assert.equal(scrollWidth, width, "long lines wrap");
    });
    await toggle();
    app.answers["/log"] = () => ({ status: 403, type: "text/plain", body: "forbidden\n" });
    await toggle();
    await eventually(() => assert.equal(app.count("/log"), 4));
    await app.settle();
    assert.equal(await text(page, "#log"), cases[1][0], "a failed fetch keeps what was there");
  }));

const LOST = "Lost contact with the Sorvel app. You can close this window.";

test("every kind of failed poll shows the lost-contact footer and leaves the card", async () => {
  const failures = [
    ["wrong key", () => ({ status: 403, type: "text/plain", body: "forbidden\n" })],
    ["not JSON", () => ({ body: "not json" })],
    ["not a snapshot", () => ({ body: "null" })],
    ["no answer", () => "abort"],
  ];
  for (const [name, fail] of failures) {
    await withPage({ snap: { ...connected, safeBytes: 2048 } }, async ({ page, app }) => {
      assert.equal(await text(page, "#foot"), "Sorvel keeps a private activity log on this computer.");
      app.answers["/s"] = fail;
      await app.next();
      await eventually(async () => assert.equal(await text(page, "#foot"), LOST, name));
      assert.deepEqual(await visibleCards(page), ["v-done"], name);
      assert.equal(await text(page, "#safe"), "2.0 KB", name);
    });
  }
});

test("after a 403 the page retries every 3 s and keeps the footer once polls succeed again", () =>
  withPage({ snap: connected }, async ({ page, app }) => {
    app.answers["/s"] = () => ({ status: 403, type: "text/plain", body: "forbidden\n" });
    const from = (await app.times("/s")).length;
    await app.advance(1800 + 3 * 3000 + 100);
    const at = (await app.times("/s")).slice(from);
    assert.equal(at.length, 4);
    for (let i = 1; i < at.length; i++) {
      const gap = at[i] - at[i - 1];
      assert.ok(gap >= 3000 && gap <= 3100, `${gap} ms between failed polls`);
    }
    delete app.answers["/s"];
    await app.next({ ...connected, safeBytes: 4096 });
    await eventually(async () => assert.equal(await text(page, "#safe"), "4.0 KB"));
    assert.equal(await text(page, "#foot"), LOST);
    const back = (await app.times("/s")).length;
    await app.advance(4000);
    const beat = (await app.times("/s")).slice(back - 1);
    assert.ok(beat.length >= 2 && beat[1] - beat[0] < 2000, "back to the idle beat");
  }));

test("exactly one chain of polls runs, at 1,800 ms idle and 500 ms busy", () =>
  withPage({}, async ({ page, app }) => {
    for (const [snap, beat] of [[connected, 1800], [{ ...connected, busy: true }, 500]]) {
      await app.next(snap);
      const from = (await app.times("/s")).length;
      await app.advance(9000);
      const at = (await app.times("/s")).slice(from);
      assert.ok(at.length >= Math.floor(9000 / beat) - 1, `${at.length} polls at ${beat}`);
      for (let i = 1; i < at.length; i++) {
        const gap = at[i] - at[i - 1];
        // Below the beat means a second chain; the page's clock moves in 50 ms
        // steps, so a poll may start a step late.
        assert.ok(gap >= beat && gap <= beat + 100, `${gap} ms between polls at ${beat}`);
      }
    }
  }));

test("a reload says goodbye with the key in the address and then polls on", () =>
  withPage({ snap: connected }, async ({ page, app }) => {
    assert.equal(app.count("/bye"), 0);
    const polls = app.count("/s");
    await page.reload();
    await page.waitForSelector("#v-done:not([hidden])");
    await eventually(() => assert.equal(app.count("/bye"), 1));
    const bye = app.last("/bye");
    assert.equal(bye.method, "POST");
    assert.equal(bye.query.get("k"), KEY);
    assert.equal(bye.headers["x-key"], undefined, "the beacon carries the key only in its address");
    assert.ok(app.requests.indexOf(bye) < app.requests.findLastIndex(r => r.path === "/s"), "a poll follows the goodbye");
    const after = app.count("/s");
    assert.ok(after > polls);
    await app.advance(4000);
    assert.ok(app.count("/s") >= after + 2, "the reloaded page keeps polling");
  }));

test("the page's fixed texts", () =>
  withPage({}, async ({ page, app }) => {
    assert.equal(await page.title(), "Sorvel");
    const inner = sel => page.$eval(sel, e => e.innerText.replace(/\s+/g, " ").trim());
    assert.equal(await inner("header"), "Sorvel v1.3.0");
    assert.equal(await inner("#v-welcome"), "Connect this PC Sorvel finds what can be cleaned on this computer and shows you the list on the website. " +
      "Nothing is deleted until you tick it there. No administrator rights or password needed Never touches Documents, Desktop or Pictures " +
      "Only totals are sent, never file names Enter the code from the Sorvel website Connect On the website open My PC and press " +
      "Get connection code. The code works for 15 minutes.");
    assert.deepEqual(await page.$$eval("#v-welcome .lead b, #codehelp b", b => b.map(e => e.textContent)),
      ["Nothing is deleted until you tick it there.", "My PC", "Get connection code"]);
    assert.equal(await page.getAttribute("#code", "placeholder"), "XXXX-XXXX");
    assert.equal(await page.$eval("#code", c => c.labels[0].textContent), "Enter the code from the Sorvel website");

    await app.next({ ...connected, mode: "prepare", days: 7, lastScan: NOW_S, update: "1.4.0" });
    await page.waitForSelector("#v-done:not([hidden])");
    assert.equal(await inner("#v-done"), "This PC is connected Checked just now 0 B can be cleaned safely right now " +
      "A newer version (1.4.0) is available. Update Open Sorvel to choose what to clean Check again Disconnect this PC " +
      "See what a clean-up would delete " +
      "Automatic clean-up Every day Every 3 days Every week Every 2 weeks Every month Sorvel checks in the background and tells you on the website " +
      "when a new clean-up is ready. Nothing is deleted without your approval. Keep checking automatically Also clean safe items " +
      "Next automatic check: 12 Mar");
    assert.deepEqual(await page.$$eval("#pdays option", o => o.map(e => [e.value, e.textContent])),
      [["1", "Every day"], ["3", "Every 3 days"], ["7", "Every week"], ["14", "Every 2 weeks"], ["30", "Every month"]]);
    assert.equal(await page.getByRole("combobox", { name: "How often" }).count(), 1);
    assert.equal(await page.getByRole("checkbox", { name: "Also clean safe items" }).getAttribute("id"), "pauto");
    assert.equal(await page.getByRole("checkbox", { name: "Keep checking automatically" }).getAttribute("id"), "pon");
    assert.equal(await page.$eval(".plan b", b => b.textContent), "Automatic clean-up");

    await app.next({ phase: "error", error: "E" });
    await page.waitForSelector("#v-error:not([hidden])");
    assert.equal(await inner("#v-error"), "Something went wrong E Try again");
    assert.equal(await inner("#more summary"), "Activity and help");
    await page.click("#more summary");
    assert.deepEqual(await page.$$eval("#more button", b => b.map(e => e.textContent)),
      ["Send report to Sorvel", "Open log folder", "Undo the last clean-up"]);
    // Nothing to take back: the agent says so, and the undo stays out of sight.
    assert.equal(await page.isVisible("#undo"), false);
    assert.equal(await text(page, "#foot"), "Sorvel keeps a private activity log on this computer.");
  }));

test("reduced motion turns every animation and transition off", async () => {
  const steps = [{ id: "a", label: "A", state: "active", detail: "" }];
  const look = page => page.evaluate(() => {
    const css = e => getComputedStyle(document.querySelector(e));
    return { spin: css("#steps .ic").animationName, turn: css("#steps .ic").animationDuration,
             bar: css("#bar").transitionDuration, card: css("#v-work").animationName, go: css("#go").transitionDuration };
  });
  for (const [motion, want] of [
    ["no-preference", { spin: "spin", turn: "0.8s", bar: "0.5s", card: "rise" }],
    ["reduce", { spin: "none", turn: "0s", bar: "0s", card: "none", go: "0s" }],
  ]) {
    await withPage({ reducedMotion: motion, snap: { phase: "working", steps } }, async ({ page }) => {
      const got = await look(page);
      if (motion === "no-preference") delete got.go;
      assert.deepEqual(got, want, motion);
    });
  }
});

test("screenshots of the four views", () =>
  withPage({}, async ({ page, app }) => {
    await page.locator("#code").pressSequentially("r3vt8hw");
    await page.locator("#code").blur();
    await shot(page, "welcome");

    await app.next({ phase: "working", busy: true, title: "Connecting this PC", percent: 40,
      message: "This takes about a minute. You can keep using your computer.", steps: [
        { id: "pair", label: "Checking your code", state: "done", detail: "Linked to your account" },
        { id: "online", label: "Getting the clean-up rules", state: "done", detail: "" },
        { id: "scan", label: "Measuring what can be cleaned", state: "active", detail: "Browser caches (4 of 11)" },
        { id: "send", label: "Sending the totals", state: "pending", detail: "" },
        { id: "setup", label: "Setting up automatic checks", state: "pending", detail: "" }] });
    await page.waitForSelector("#v-work:not([hidden])");
    await sleep(600);
    await shot(page, "work");

    app.answers["/undo"] = () => ({ body: JSON.stringify({ ok: true, job: "j-41", at: NOW_S - 600, categories: ["Temporary files"], bytes: 9751756 }) });
    await app.next({ ...connected, lastScan: NOW_S - 3 * 3600, safeBytes: 2.4 * 1024 ** 3, allBytes: 3.1 * 1024 ** 3,
      update: "1.4.0", mode: "prepare", days: 7, notice: "Last cleanup freed 9.3 MB", server: "sorvel.example",
      lastJob: { job: "j-41", at: NOW_S - 600, freed: 9751756, categories: ["Temporary files", "Thumbnails"] } });
    await page.waitForSelector("#v-done:not([hidden])");
    await page.waitForSelector("#undotop:not([hidden])");
    await shot(page, "done");
    await page.click("#undotop");
    await page.waitForSelector("#v-confirm:not([hidden])");
    await shot(page, "undo-confirm");
    await page.click("#no");
    await page.screenshot({ path: path.join(SHOTS, "done-full.png"), fullPage: true, animations: "disabled" });

    app.log = "2026-03-05 11:58:02 INFO start 1.3.0\n2026-03-05 11:58:03 INFO app window ready on 127.0.0.1:41234\n" +
      "2026-03-05 11:59:40 ERROR Check failed: GET /api/v1/rules: connection refused";
    await app.next({ ...connected, phase: "error", error: "Sorvel could not be reached. Check that this computer is online and try again.",
      reported: true, title: "Checking this PC" });
    await page.waitForSelector("#v-error:not([hidden])");
    await page.click("#more summary");
    await eventually(async () => assert.match(await text(page, "#log"), /connection refused/));
    await shot(page, "error");
  }));
