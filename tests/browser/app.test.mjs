// The status page served by the real agent (build/sorvel in its interactive
// mode, without a browser of its own) in a sandbox, linked to a stand-in
// Sorvel server on loopback.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { CSP, ROOT, eventually, launch, shot, sleep, visibleCards } from "./harness.mjs";

const BIN = process.env.SORVEL_BIN || path.join(ROOT, "build/sorvel");
const skip = fs.existsSync(BIN) ? false : `no agent built at ${BIN}`;

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

// Files old enough for any age rule.
function oldFile(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, "x".repeat(bytes));
  const t = new Date(Date.now() - 48 * 3600 * 1000);
  fs.utimesSync(file, t, t);
}

// A throw-away home: data, home, desktop and temp folders, and stand-in
// tools first on PATH, so nothing touches the real user's crontab or desktop.
function sandbox() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "sorvel-page-"));
  const dirs = { localappdata: "", home: "", xdg: "", tmp: "", bin: "", junk: "" };
  for (const d of Object.keys(dirs)) fs.mkdirSync(dirs[d] = path.join(root, d));
  const tool = (name, body) => fs.writeFileSync(path.join(dirs.bin, name), "#!/bin/sh\n" + body + "\n", { mode: 0o755 });
  const table = path.join(root, "crontab.txt");
  tool("crontab", `case "$1" in\n  -l) if [ -f '${table}' ]; then cat '${table}'; else echo 'no crontab for tester' >&2; exit 1; fi ;;\n` +
    `  -r) rm -f '${table}' ;;\n  -) cat > '${table}' ;;\n  *) exit 2 ;;\nesac`);
  tool("xdg-open", `echo "$@" >> '${root}/xdg-open.log'`);
  tool("zenity", `echo "$@" >> '${root}/zenity.log'`);
  oldFile(path.join(dirs.junk, "a.tmp"), 3000);
  oldFile(path.join(dirs.junk, "sub/b.tmp"), 2000);
  oldFile(path.join(dirs.junk, "keep.txt"), 5000);
  const env = { ...process.env, LOCALAPPDATA: dirs.localappdata, HOME: dirs.home, XDG_DATA_HOME: dirs.xdg,
                TMPDIR: dirs.tmp, PATH: dirs.bin + ":" + process.env.PATH, SORVEL_NO_BROWSER: "1" };
  for (const v of ["DISPLAY", "WAYLAND_DISPLAY", "APPDATA", "USERPROFILE", "TEMP"]) delete env[v];
  return { root, dirs, env, dataFile: name => path.join(dirs.localappdata, "Sorvel", name),
           remove: () => fs.rmSync(root, { recursive: true, force: true }) };
}

// The Sorvel server as far as linking and one check need it.
async function sorvelServer(junk, job = null) {
  const requests = [];
  const rules = { version: "t1", neverTouch: [junk + "-protected"], system: [
    { id: "temp", name: "Temporary files", tier: "safe", paths: [junk], include: ["*.tmp"], why: "Left behind by programs" },
    { id: "adv", name: "Advanced", tier: "advanced", paths: [junk] }] };
  const answers = {
    "POST /api/agent/pair": { token: "svl_PageTest1" },
    "GET /api/agent/rules": rules,
    "GET /api/agent/plan": { mode: "prepare", intervalDays: 7, lastScan: 0 },
    "POST /api/agent/plan": {},
    "POST /api/agent/scan": {},
    "GET /api/agent/job": job ? { Job: job.job, Policy: { BackupDir: job.backupDir } } : { Job: null },
    ...(job ? { [`POST /api/agent/job/${job.job.ID}/result`]: {} } : {}),
    "GET /api/client-info": { Available: false },
    "POST /api/client-log": {},
  };
  // A test may make any answer a refusal.
  const statuses = {};
  // The rule set waits for the test, which keeps the agent busy meanwhile.
  let release;
  const held = new Promise(r => { release = r; });
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", c => { body += c; });
    req.on("end", async () => {
      const p = new URL(req.url, "http://x").pathname;
      requests.push({ method: req.method, path: p, body, headers: req.headers });
      if (p === "/api/agent/rules") await held;
      const key = `${req.method} ${p}`, answer = answers[key];
      res.writeHead(statuses[key] ?? (answer ? 200 : 404), { "Content-Type": "application/json" });
      res.end(JSON.stringify(answer ?? { error: "not here" }));
    });
  });
  await new Promise(r => server.listen(0, "127.0.0.1", r));
  return { origin: `http://127.0.0.1:${server.address().port}`, requests, release, answers, statuses,
           close: () => { release(); server.closeAllConnections(); return new Promise(r => server.close(r)); } };
}

// Starts the agent with no command and waits for the address in ui.json.
async function startAgent(sb, origin) {
  const proc = spawn(BIN, ["-server", origin], { env: sb.env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  proc.stdout.on("data", d => { output += d; });
  proc.stderr.on("data", d => { output += d; });
  const exited = new Promise(r => proc.once("exit", code => r(code)));
  let ui;
  await eventually(() => {
    assert.equal(proc.exitCode, null, "the agent ended early: " + output);
    ui = JSON.parse(fs.readFileSync(sb.dataFile("ui.json"), "utf8"));
    assert.ok(ui.port > 0 && ui.key);
  }, 15000);
  return { proc, ui, exited, address: `http://127.0.0.1:${ui.port}/?k=${ui.key}`,
           stop: () => { if (proc.exitCode === null) proc.kill("SIGKILL"); return exited; } };
}

// Opens the window, types a code the server takes and waits for the first
// check to end.
async function connectInWindow(page, agent, server) {
  await page.goto(agent.address);
  await page.waitForSelector("#v-welcome:not([hidden])");
  await page.locator("#code").pressSequentially("r3vt8hwn");
  await page.locator("#code").press("Enter");
  server.release();
  await page.waitForSelector("#v-done:not([hidden])", { timeout: 30000 });
}

async function withAgent(body, job = null) {
  const sb = sandbox();
  const server = await sorvelServer(sb.dirs.junk, job && job(sb));
  const agent = await startAgent(sb, server.origin);
  const context = await browser.newContext({ viewport: { width: 540, height: 800 }, locale: "en-GB" });
  const problems = [];
  try {
    const page = await context.newPage();
    page.on("pageerror", e => problems.push(e.message));
    page.on("console", m => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) problems.push(m.text()); });
    await body({ page, context, agent, server, sb });
    assert.deepEqual(problems, []);
  } finally {
    await context.close().catch(() => {});
    await agent.stop();
    await server.close();
    sb.remove();
  }
}

test("a fresh agent shows the welcome card, and a typed code links the PC through to the done card", { skip }, () =>
  withAgent(async ({ page, agent, server, sb }) => {
    const answer = await page.goto(agent.address);
    assert.equal(answer.headers()["content-security-policy"], CSP);
    await page.waitForSelector("#v-welcome:not([hidden])");
    assert.deepEqual(await visibleCards(page), ["v-welcome"]);
    assert.equal(await page.textContent("#ver"), "v1.3.0");
    assert.equal(await page.isHidden("#more"), true);

    await page.locator("#code").pressSequentially("r3vt 8hwn");
    await page.locator("#code").press("Enter");
    await page.waitForSelector("#v-work:not([hidden])");
    await eventually(async () => assert.equal(await page.textContent("#wtitle"), "Connecting this PC"));
    await eventually(async () => assert.deepEqual(
      await page.$$eval("#steps li", l => l.slice(0, 2).map(e => e.className)), ["st done", "st active"]));
    server.release();
    await page.waitForSelector("#v-done:not([hidden])", { timeout: 30000 });
    const pair = server.requests.find(r => r.path === "/api/agent/pair");
    assert.match(pair.body, /R3VT8HWN/);
    assert.equal(await page.textContent("#safe"), "4.9 KB", "the two .tmp files");
    assert.equal(await page.textContent("#review"), "Another 9.8 KB is waiting for your review on the website.");
    assert.equal(await page.textContent("#last"), "Checked just now");
    assert.equal(await page.isChecked("#pon"), true);
    assert.equal(await page.isVisible("#more"), true);
    const config = JSON.parse(fs.readFileSync(sb.dataFile("config.json"), "utf8"));
    assert.equal(config.token, "svl_PageTest1");

    await page.click("#more summary");
    await eventually(async () => assert.match(await page.textContent("#log"), /app window ready on 127\.0\.0\.1/));
  }));

test("polls that the agent refuses for a wrong key show the lost-contact footer", { skip }, () =>
  withAgent(async ({ page, context, agent }) => {
    await page.goto(agent.address);
    await page.waitForSelector("#v-welcome:not([hidden])");
    const refused = [];
    // A header with a wrong key wins over the right one in the address.
    await context.route("**/s", route => route.continue({ headers: { ...route.request().headers(), "x-key": "0".repeat(32) } }));
    page.on("response", r => { if (new URL(r.url()).pathname === "/s") refused.push(r.status()); });
    await eventually(async () => assert.equal(await page.textContent("#foot"),
      "Lost contact with the Sorvel app. You can close this window."), 10000);
    assert.equal(refused[0], 403);
    assert.deepEqual(await visibleCards(page), ["v-welcome"]);
  }));

test("a reload keeps the app open, and closing the window ends it", { skip }, () =>
  withAgent(async ({ page, agent, sb }) => {
    await page.goto(agent.address);
    await page.waitForSelector("#v-welcome:not([hidden])");
    await page.reload();
    await page.waitForSelector("#v-welcome:not([hidden])");
    // Longer than the agent's grace after a goodbye.
    await sleep(9000);
    assert.equal(agent.proc.exitCode, null, "still running after the reload");
    await page.close({ runBeforeUnload: false });
    // An unreferenced timer, so a quick end does not keep the run waiting.
    const limit = new Promise(r => setTimeout(r, 20000, "running").unref());
    const code = await Promise.race([agent.exited, limit]);
    assert.equal(code, 0, "the agent ends once the window is gone");
    assert.equal(fs.existsSync(sb.dataFile("ui.json")), false);
    assert.match(fs.readFileSync(sb.dataFile("sorvel.log"), "utf8"), /window closed/);
  }));

test("after a clean-up with a backup, the activity panel offers its undo, which puts the files back", { skip }, () =>
  withAgent(async ({ page, agent, server, sb }) => {
    await connectInWindow(page, agent, server);
    const a = path.join(sb.dirs.junk, "a.tmp"), b = path.join(sb.dirs.junk, "sub/b.tmp");
    assert.equal(fs.existsSync(a) || fs.existsSync(b), false, "the first check cleaned the ticked category");

    // What the clean-up did stands first, by the name the user ticked, with
    // its undo beside it.
    await page.waitForSelector("#undotop:not([hidden])");
    assert.equal(await page.textContent("#freed"), "Freed 4.9 KB");
    assert.match(await page.textContent("#freedwhat"), /^Temporary files · /);
    await page.click("#more summary");
    await page.waitForSelector("#undo:not([hidden])");
    assert.equal(await page.textContent("#undo"), "Undo the last clean-up (4.9 KB)");
    await page.locator("#undo").scrollIntoViewIfNeeded();
    await shot(page, "app-undo-offered");
    await page.click("#undo");
    await page.waitForSelector("#v-confirm:not([hidden])");
    assert.match(await page.textContent("#confirmtxt"), /^Put back the 4\.9 KB that the clean-up of .* deleted \(Temporary files\)\?/);
    await page.click("#yes");
    await eventually(async () => assert.equal(await page.textContent("#notice"), "Last undo: restored 2 of 2"), 15000);
    assert.equal(fs.statSync(a).size, 3000);
    assert.equal(fs.statSync(b).size, 2000);
    await eventually(async () => assert.equal(await page.isHidden("#undo"), true));
  }, sb => ({ job: { ID: "j-page", ItemIds: ["temp"] }, backupDir: path.join(sb.root, "backups") })));

test("the window lists what a clean-up would delete, from the agent's own run over the real tree, and deletes nothing", { skip }, () =>
  withAgent(async ({ page, agent, server, sb }) => {
    await connectInWindow(page, agent, server);
    const sent = server.requests.length;
    await page.click("#look");
    await page.waitForSelector("#preview:not([hidden])", { timeout: 30000 });
    const summaries = await page.$$eval("#preview summary", s => s.map(e => e.innerText.replace(/\s+/g, " ").trim()));
    assert.deepEqual(summaries, ["Temporary files 4.9 KB in 2 files", "Advanced nothing: skipped (advanced, manual)"]);
    await page.click("#preview summary >> nth=0");
    const rows = await page.$$eval("#preview details >> nth=0 >> li", l => l.map(e => e.innerText.replace(/\s+/g, " ").trim()));
    const junk = sb.dirs.junk;
    assert.deepEqual(rows, [junk + " 2.9 KB", path.join(junk, "sub") + " 2.0 KB",
      path.join(junk, "a.tmp") + " 2.9 KB", path.join(junk, "sub/b.tmp") + " 2.0 KB"]);
    for (const f of ["a.tmp", "sub/b.tmp", "keep.txt"]) assert.ok(fs.existsSync(path.join(junk, f)), f + " is still there");
    const since = server.requests.slice(sent).map(r => r.method + " " + r.path);
    assert.ok(since.every(r => r.startsWith("GET ")), "a preview sends nothing: " + since.join(", "));
    await page.locator("#preview").scrollIntoViewIfNeeded();
    await shot(page, "app-preview");
  }));

test("a mistyped code and a PC unlinked on the website both lead to the code form, with nothing reported", { skip }, () =>
  withAgent(async ({ page, agent, server, sb }) => {
    await page.goto(agent.address);
    await page.waitForSelector("#v-welcome:not([hidden])");
    const host = new URL(server.origin).host;
    assert.equal(await page.textContent("#wsite"), "Website: " + host);
    server.statuses["POST /api/agent/pair"] = 404;
    server.answers["POST /api/agent/pair"] = { error: "That code is not known." };
    await page.locator("#code").pressSequentially("r3vt8hwx");
    await page.locator("#code").press("Enter");
    await page.waitForSelector("#werr:not([hidden])", { timeout: 15000 });
    assert.equal(await page.textContent("#werr"), "That code is not known.Check the code; a code works once and for 15 minutes.");
    await shot(page, "app-wrong-code");

    delete server.statuses["POST /api/agent/pair"];
    server.answers["POST /api/agent/pair"] = { token: "svl_PageTest1" };
    await page.locator("#code").fill("");
    await page.locator("#code").pressSequentially("r3vt8hwn");
    await page.locator("#code").press("Enter");
    server.release();
    await page.waitForSelector("#v-done:not([hidden])", { timeout: 30000 });
    assert.equal(await page.textContent("#dsite"), "Website: " + host);
    assert.match(fs.readFileSync(sb.dataFile("config.json"), "utf8"), /svl_PageTest1/);

    const words = "This PC is not linked to the website. Connect it again with a new code.";
    server.statuses["GET /api/agent/rules"] = 401;
    server.answers["GET /api/agent/rules"] = { error: words };
    await page.click("#again");
    await page.waitForSelector("#v-welcome:not([hidden])", { timeout: 15000 });
    assert.equal(await page.textContent("#werrtxt"), words);
    assert.equal(await page.inputValue("#code"), "");
    assert.doesNotMatch(fs.readFileSync(sb.dataFile("config.json"), "utf8"), /svl_PageTest1/);
    assert.deepEqual(server.requests.filter(r => r.path === "/api/client-log"), [], "neither is a fault to report");
    await shot(page, "app-unlinked");
  }));
