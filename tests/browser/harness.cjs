// What every browser flow needs: the real executable in a throwaway base
// folder (restartable on the same port), headless Chromium, a page whose
// script errors and unexpected HTTP answers (400 and above) fail the test,
// axe-core checks and screenshots.
"use strict";
const { chromium } = require("playwright-core");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

function fail(message) {
  throw new Error(message);
}

async function waitFor(what, test, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) fail("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The executable alone in a fresh base folder, on a fixed port so that a
// restart comes back where the page expects it.
class Server {
  constructor(exe, resourceDir, env = {}) {
    this.resourceDir = path.resolve(resourceDir);
    this.env = env;
    this.base = fs.mkdtempSync(path.join(os.tmpdir(), "vintrel-browser-"));
    // A hard link where possible (the executable is large), else a copy.
    try {
      fs.linkSync(path.resolve(exe), path.join(this.base, "vintrel"));
    } catch {
      fs.copyFileSync(path.resolve(exe), path.join(this.base, "vintrel"));
      fs.chmodSync(path.join(this.base, "vintrel"), 0o755);
    }
    this.child = null;
    this.log = "";
  }
  async start() {
    if (!this.port) this.port = await freePort();
    fs.writeFileSync(path.join(this.base, "app.config"), `HOST=127.0.0.1\nPORT=${this.port}\nBROWSER=default\n`);
    const child = spawn(path.join(this.base, "vintrel"), [], {
      cwd: this.base,
      env: { ...process.env, RUN_MAIN: "1", VINTREL_RESOURCE_DIR: this.resourceDir, PIP_NO_INDEX: "1", ...this.env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.child = child;
    let out = "";
    child.stdout.on("data", (d) => { out += d; this.log += d; });
    child.stderr.on("data", (d) => { this.log += d; });
    this.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    await waitFor("the start banner", () => /starting at http:/.test(out), 60000);
    return this;
  }
  get origin() { return `http://127.0.0.1:${this.port}`; }
  projectDir(name) { return path.join(this.base, "projects", name); }
  async stop(signal = "SIGINT") {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill(signal);
    await Promise.race([this.exited, new Promise((r) => setTimeout(r, 15000))]);
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGKILL");
  }
  async dispose() {
    await this.stop("SIGKILL");
    try {
      fs.rmSync(this.base, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (e) {
      console.error("could not remove " + this.base + ": " + e.message);
    }
  }
}

async function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--no-first-run", "--disable-dev-shm-usage"],
  });
}

// A page that records script errors and HTTP answers of 400 and more. A flow
// that provokes a refusal on purpose names it with expect(status, urlPart).
class Watched {
  constructor(page, label) {
    this.page = page;
    this.label = label;
    this.problems = [];
    this.expected = [];
    this.serverDown = false; // while true, failed connections are expected
    page.on("pageerror", (e) => this.problems.push(`${label}: page error: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() !== "error") return;
      // A refused HTTP answer is reported below with its status; while the
      // server is down on purpose, failed connections are expected.
      if (/Failed to load resource: the server responded/.test(m.text())) return;
      if (this.serverDown && /WebSocket connection to|Failed to load resource|ERR_CONNECTION_REFUSED/.test(m.text())) return;
      this.problems.push(`${label}: console error: ${m.text()}`);
    });
    page.on("response", (r) => {
      if (r.status() < 400) return;
      const i = this.expected.findIndex((e) => e.status === r.status() && r.url().includes(e.url));
      if (i >= 0) this.expected.splice(i, 1);
      else this.problems.push(`${label}: HTTP ${r.status()} for ${r.request().method()} ${r.url()}`);
    });
    page.on("dialog", (d) => d.accept());
  }
  expect(status, url) { this.expected.push({ status, url }); }
  check() {
    if (this.problems.length) fail("problems seen in the page:\n  " + this.problems.join("\n  "));
  }
}

async function newWatchedPage(browser, label, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  return new Watched(page, label);
}

// axe-core in the page; fails on any violation.
let axeSource = null;
async function checkAxe(page, screen, nodeModules) {
  if (!axeSource) axeSource = fs.readFileSync(path.join(nodeModules, "axe-core", "axe.min.js"), "utf8");
  if (!(await page.evaluate(() => typeof window.axe !== "undefined"))) await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
  });
  if (result.length) fail(`axe-core on "${screen}":\n  ` + result.join("\n  "));
  return result.length;
}

module.exports = { fail, waitFor, Server, launchBrowser, newWatchedPage, checkAxe };
