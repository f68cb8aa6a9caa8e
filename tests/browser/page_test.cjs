// Drives the real page in headless Chromium against the real executable:
// a new project, the file editor, provider and settings management, the
// provider switch, delete and shutdown. Every request the page sends must be
// accepted by the server's checks, and the page must log no script error.
"use strict";

const { chromium } = require("playwright-core");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const [exe, resourceDir] = process.argv.slice(2);
if (!exe || !resourceDir) {
  console.error("usage: page_test.cjs <vintrel executable> <resource dir>");
  process.exit(2);
}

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

function startServer(base) {
  fs.copyFileSync(exe, path.join(base, "vintrel"));
  fs.chmodSync(path.join(base, "vintrel"), 0o755);
  const child = spawn(path.join(base, "vintrel"), [], {
    cwd: base,
    env: { ...process.env, RUN_MAIN: "1", VINTREL_RESOURCE_DIR: resourceDir },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => { output += d; });
  child.stderr.on("data", (d) => { output += d; });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const port = waitFor("the banner", () => {
    const m = output.match(/starting at http:\/\/[^\s]+:(\d+)/);
    return m ? Number(m[1]) : 0;
  });
  return { child, port, exited, output: () => output };
}

async function main() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), "vintrel-browser-"));
  const server = startServer(base);
  let browser;
  try {
    const port = await server.port;
    const origin = `http://127.0.0.1:${port}`;
    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--no-first-run"],
    });
    const page = await browser.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push("page error: " + e.message));
    page.on("console", (m) => { if (m.type() === "error") problems.push("console error: " + m.text()); });
    page.on("response", (r) => {
      if (r.status() >= 400) problems.push(`HTTP ${r.status()} for ${r.request().method()} ${r.url()}`);
    });
    page.on("dialog", (d) => d.accept());

    await page.goto(origin + "/");
    const options = await page.locator("#provider-select option").count();
    if (options !== 8) fail(`expected 8 providers in the picker, got ${options}`);

    // A new project: the skeleton command over the command channel.
    await page.fill("#new-project-name", "web demo");
    await page.click("#new-project-form button[type=submit]");
    await page.locator('.project[data-name="web demo"]').waitFor({ timeout: 120000 });
    await waitFor("the project to be selected", async () => (await page.textContent("#project-title")) === "web demo");

    // Open main.py from the tree, change it, save it.
    await page.locator("#file-tree li.file > .label", { hasText: /^main\.py$/ }).click();
    await waitFor("the editor", async () => page.isEnabled("#editor"));
    const text = 'print("saved from the browser")\n';
    await page.fill("#editor", text);
    await page.click("#save-file");
    const mainPy = path.join(base, "projects", "web demo", "main.py");
    await waitFor("main.py on disk", () => fs.readFileSync(mainPy, "utf8") === text);

    // Providers: give one a key; the page then shows the mask only.
    await page.click("#open-settings");
    await waitFor("the provider rows", async () => (await page.locator("#provider-rows tr").count()) === 8);
    const row = page.locator("#provider-rows tr", { has: page.locator("td", { hasText: /^deepseek$/ }) });
    await row.getByRole("button", { name: "Edit" }).click();
    await page.fill("#prov-key", "sk-browser-key");
    await page.click("#save-provider");
    await waitFor("the masked key", async () => (await row.locator("td").nth(3).textContent()) === "********");
    const keys = fs.readFileSync(path.join(base, "config", "providers.key"), "utf8");
    if (!/"deepseek": "enc:/.test(keys) || keys.includes("sk-browser-key")) fail("key not sealed: " + keys);
    if ((await page.content()).includes("sk-browser-key")) fail("the page still holds the key");

    // Move it up one place.
    await row.getByRole("button", { name: "↑" }).click();
    await waitFor("the new order", async () =>
      (await page.locator("#provider-rows tr").nth(3).locator("td").first().textContent()) === "deepseek");

    // Settings.
    await page.selectOption("#cfg-browser", "chrome");
    await page.click("#save-app-config");
    await waitFor("the settings answer", async () =>
      ((await page.textContent("#app-config-status")) || "").startsWith("Configuration saved."));
    const config = fs.readFileSync(path.join(base, "app.config"), "utf8");
    if (!config.includes("BROWSER=chrome\n")) fail("app.config not written: " + config);
    await page.getByRole("button", { name: "Close" }).click();

    // Switch the active provider.
    await page.selectOption("#provider-select", "deepseek");
    await page.click("#activate-provider");
    await waitFor("the active provider", async () =>
      ((await page.textContent("#active-provider")) || "").includes("deepseek"));

    // Delete the project.
    await page.click("#delete-project");
    await page.locator('.project[data-name="web demo"]').waitFor({ state: "detached" });
    if (fs.existsSync(path.join(base, "projects", "web demo"))) fail("project folder still there");

    // Shut down from the page.
    await page.click("#shutdown");
    await page.locator("#stopped-overlay").waitFor({ state: "visible" });
    const exit = await Promise.race([server.exited, new Promise((r) => setTimeout(() => r(null), 15000))]);
    if (!exit || exit.code !== 0) fail("program did not end with status 0: " + JSON.stringify(exit));

    if (problems.length) fail("problems seen in the page:\n  " + problems.join("\n  "));
    console.log("page test passed");
  } catch (e) {
    console.error(e.message);
    console.error("--- program output ---\n" + server.output());
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close();
    if (server.child.exitCode === null) server.child.kill("SIGKILL");
    fs.rmSync(base, { recursive: true, force: true });
  }
}

main();
