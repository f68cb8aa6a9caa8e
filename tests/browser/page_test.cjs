// The workspace page in headless Chromium against the real executable, with
// a stand-in model service. Each flow is a function below; all of them run by
// default, or the ones named on the command line. Any script error or
// unexpected HTTP answer of 400 or more fails the flow; axe-core must find no
// violation on any screen; screenshots go to the given folder.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { fail, waitFor, Server, launchBrowser, newWatchedPage, checkAxe } = require("./harness.cjs");
const { ChatStub, sourceFile } = require("./chat_stub.cjs");

const [exe, resourceDir, nodeModules, shotDir, ...only] = process.argv.slice(2);
let browser;
let stub;

const text = async (page, selector) => ((await page.textContent(selector)) || "").trim();
const disabled = (page, selector) => page.isDisabled(selector);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function shot(page, name) {
  await page.screenshot({ path: path.join(shotDir, name + ".png") });
}
async function axe(page, screen) {
  await checkAxe(page, screen, nodeModules);
  axeScreens.push(screen);
}
const axeScreens = [];
// A screen checked as it is at 1280×800 and on a 390×844 phone, each in the
// light and the dark theme (as the system prefers: a theme picked on the
// page is forgotten first), then left at the desktop size in the light theme.
async function axeEverywhere(page, screen) {
  await page.evaluate(() => localStorage.removeItem("vintrel-theme"));
  for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(size);
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await waitFor(`${screen}: the ${scheme} theme`, async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === scheme, 5000);
      await axe(page, `${screen} (${scheme}, ${size.width} px)`);
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.emulateMedia({ colorScheme: "light" });
}

// The terminal's rendered rows (xterm draws only the visible ones).
const terminalText = (page) => page.evaluate(() => document.querySelector("#terminal .xterm-rows")?.textContent ?? "");
async function waitForOutput(page, needle, timeoutMs = 30000) {
  await waitFor(`"${needle}" in the output panel`, async () => (await terminalText(page)).includes(needle), timeoutMs);
}

// A project made through the page with the skeleton command.
async function createProject(w, name) {
  const { page } = w;
  await page.fill("#new-project-name", name);
  await page.click("#create-project");
  // Create stays disabled until DONE_SKELETON, with the elapsed time beside it.
  await waitFor("Create to be disabled", () => disabled(page, "#create-project"), 5000);
  await waitFor("the skeleton's activity", async () => /Creating .*\d+ s/.test(await text(page, "#create-status")), 5000);
  await page.locator(`#project-list button[data-name="${name}"]`).waitFor({ timeout: 300000 });
  await waitFor("the project to be selected", async () => (await text(page, "#project-title")) === name);
  if (await disabled(page, "#create-project")) fail("Create still disabled after DONE_SKELETON");
}

// A further project copied from a finished one (its .venv links to the same
// system interpreter), which saves a virtual-environment build per flow.
function copyProject(server, from, to) {
  fs.cpSync(server.projectDir(from), server.projectDir(to), { recursive: true, verbatimSymlinks: true });
}

async function openFile(page, rel) {
  await page.locator(`#files-pane button.entry.file[data-path="${rel}"]`).click();
  await page.locator("#editor-host .cm-content").waitFor();
  await waitFor(`${rel} in the editor`, async () => (await text(page, "#editor-path")).startsWith(rel));
}
const editorText = (page) => page.evaluate(() => {
  const lines = [...document.querySelectorAll("#editor-host .cm-line")].map((l) => l.textContent);
  return lines.join("\n");
});

async function useStubProvider(w, server) {
  const { page } = w;
  await page.click("#open-settings");
  await page.click("#tab-providers");
  await page.click("#new-provider");
  await page.fill("#prov-id", "stub");
  await page.fill("#prov-name", "Stand-in");
  await page.fill("#prov-base-url", stub.baseUrl);
  await page.fill("#prov-model", "stub-model");
  await page.fill("#prov-cost-input", "1.5");
  await page.fill("#prov-cost-output", "2");
  await page.fill("#prov-key", "sk-stub-key");
  await page.click("#save-provider");
  const row = page.locator('#provider-rows tr[data-id="stub"]');
  await row.waitFor();
  await row.getByRole("button", { name: "Activate stub" }).click();
  await waitFor("the active provider", async () => (await text(page, "#active-provider")).includes("stub"));
  await page.click("#close-settings");
  void server;
}

// ---------------------------------------------------------------------- flows

const flows = {};

// Create, files, binary file, editor save, settings checks, providers with a
// test request, activation kept across a reload, generation with cost and a
// failing one, run and stop, build, readme, delete and shutdown.
flows.workspace = async () => {
  const server = await new Server(exe, resourceDir).start();
  try {
    const w = await newWatchedPage(browser, "workspace");
    const { page } = w;
    await page.goto(server.origin + "/");
    if ((await page.locator("#provider-select option").count()) !== 8) fail("expected 8 providers in the picker");
    await waitFor("the active provider from the server", async () => (await text(page, "#active-provider")).startsWith("Active: openai-gpt5-mini"));
    await axe(page, "empty workspace");

    await createProject(w, "web demo");
    const dir = server.projectDir("web demo");

    // The tree: user files apart from the project's records; the icon is binary.
    await page.locator('#file-tree button[data-path="main.py"]').waitFor();
    await page.locator('#record-list button[data-path="vintrel.json"]').waitFor();
    if (await page.locator('#file-tree button[data-path="vintrel.json"]').count()) fail("a record is listed among the user's files");
    const icon = page.locator('#file-tree button[data-path="favicon.ico"]');
    if (!(await icon.locator(".badge", { hasText: "binary" }).count())) fail("favicon.ico is not marked binary");
    const iconBytes = fs.readFileSync(path.join(dir, "favicon.ico"));
    await icon.click();
    await waitFor("the binary note", async () => /binary file/.test(await text(page, "#binary-note")));
    if (!(await disabled(page, "#save-file"))) fail("Save enabled for a binary file");
    if (await page.locator("#editor-host .cm-content").isVisible()) fail("a binary file was opened as text");

    // Edit and save main.py with Ctrl+S; the editor has Python highlighting and line numbers.
    await openFile(page, "main.py");
    if (!(await page.locator("#editor-host .cm-lineNumbers").count())) fail("no line numbers");
    await page.click("#editor-host .cm-content");
    await page.keyboard.press("Control+A");
    await page.keyboard.type('import time\nprint("saved from the browser")\n');
    if (await disabled(page, "#save-file")) fail("Save disabled with unsaved edits");
    await page.keyboard.press("Control+S");
    await waitFor("main.py on disk", () => fs.readFileSync(path.join(dir, "main.py"), "utf8").includes("saved from the browser"));
    await waitFor("Save to be disabled again", () => disabled(page, "#save-file"));
    if (!(await page.locator("#editor-host .cm-content span").count())) fail("no syntax highlighting in main.py");
    if (!fs.readFileSync(path.join(dir, "favicon.ico")).equals(iconBytes)) fail("the icon changed");
    await shot(page, "desktop-project");

    // Settings: bad values are refused beside their field and not sent.
    await page.click("#open-settings");
    await waitFor("the settings", async () => (await page.inputValue("#cfg-port")) !== "");
    await axe(page, "settings: application");
    const before = fs.readFileSync(path.join(server.base, "app.config"), "utf8");
    await page.fill("#cfg-port", "abc");
    await page.click("#save-app-config");
    await waitFor("the port error", async () => /PORT must be a whole number/.test(await text(page, "#cfg-port-error")));
    if (fs.readFileSync(path.join(server.base, "app.config"), "utf8") !== before) fail("a bad PORT was written");
    await page.fill("#cfg-port", String(server.port));
    await page.selectOption("#cfg-browser", "chrome");
    await page.click("#save-app-config");
    await waitFor("the settings answer", async () => (await text(page, "#app-config-status")).startsWith("✅"));
    if (!fs.readFileSync(path.join(server.base, "app.config"), "utf8").includes("BROWSER=chrome\n")) fail("app.config not written");

    // Providers: a bad base URL is refused; a key is sealed and only the mask comes back.
    await page.click("#tab-providers");
    await waitFor("the provider rows", async () => (await page.locator("#provider-rows tr").count()) === 8);
    await axe(page, "settings: providers");
    const deepseek = page.locator('#provider-rows tr[data-id="deepseek"]');
    await deepseek.getByRole("button", { name: "Edit deepseek" }).click();
    await page.fill("#prov-base-url", "not a url at all");
    await page.click("#save-provider");
    await waitFor("the base URL error", async () => /base URL must be an http/.test(await text(page, "#prov-base-url-error")));
    await axe(page, "settings: provider editor with an error");
    await page.fill("#prov-base-url", "https://api.deepseek.example/v1");
    await page.fill("#prov-key", "sk-browser-key");
    await page.click("#save-provider");
    await waitFor("the masked key", async () => (await deepseek.locator("td").nth(3).textContent()) === "********");
    const keys = fs.readFileSync(path.join(server.base, "config", "providers.key"), "utf8");
    if (!/"deepseek": "enc:/.test(keys) || keys.includes("sk-browser-key")) fail("key not sealed: " + keys);
    if ((await page.content()).includes("sk-browser-key")) fail("the page still holds the key");
    await deepseek.getByRole("button", { name: "Move deepseek up" }).click();
    await waitFor("the new order", async () => (await page.locator("#provider-rows tr").nth(3).getAttribute("data-id")) === "deepseek");
    // "Make default" moves the provider first (the one active after every start) and activates it.
    await deepseek.getByRole("button", { name: "Make default deepseek" }).click();
    await waitFor("deepseek first", async () => (await page.locator("#provider-rows tr").first().getAttribute("data-id")) === "deepseek");
    await waitFor("deepseek active", async () => (await text(page, "#active-provider")).startsWith("Active: deepseek"));
    const order = (await page.evaluate(() => fetch("/api/config/providers").then((r) => r.json()))).map((p) => p.id);
    if (order[0] !== "deepseek" || order.length !== 8) fail("the server's order after Make default: " + order.join());
    if (await deepseek.getByRole("button", { name: "Make default deepseek" }).count()) fail("the default provider offers Make default");
    if (!(await deepseek.locator(".badge", { hasText: "default" }).count())) fail("the default provider is not marked");
    await shot(page, "desktop-settings");
    await page.click("#close-settings");

    // The stand-in provider; its test request answers.
    await useStubProvider(w, server);
    await page.click("#open-settings");
    await page.click("#tab-providers");
    const stubRow = page.locator('#provider-rows tr[data-id="stub"]');
    await stubRow.getByRole("button", { name: "Test stub" }).click();
    await waitFor("the provider test", async () => /✅ stub-model answered/.test(await stubRow.locator(".test-result").textContent()));
    await page.click("#close-settings");

    // The active provider survives a reload: the page asks the server.
    await page.reload();
    await waitFor("the active provider after a reload", async () => (await text(page, "#active-provider")).startsWith("Active: stub"));
    await page.locator('#project-list button[data-name="web demo"]').click();

    // Generation: Ctrl+Enter; Generate disabled until DONE_GENERATION; cost shown.
    stub.push({ project_name: "web demo", files: { "app_helper.py": "def helper():\n    return 42\n" }, requirements: [] });
    await page.fill("#prompt", "Add a helper module");
    await page.focus("#prompt");
    await page.keyboard.press("Control+Enter");
    await waitFor("Generate to be disabled", () => disabled(page, "#generate"), 5000);
    await waitFor("the generation to end", async () => (await text(page, "#generate-status")).startsWith("✅ Generated"), 120000);
    if (await disabled(page, "#generate")) fail("Generate still disabled after DONE_GENERATION");
    await page.locator('#file-tree button[data-path="app_helper.py"]').waitFor();
    await waitFor("the project's cost", async () => (await text(page, "#project-cost")) !== "$0.00000" && (await text(page, "#project-cost")) !== "");
    if ((await text(page, "#total-cost")) !== (await text(page, "#project-cost"))) fail("total cost differs from the one project's cost");
    await waitFor("the prompt in the history", async () => (await page.locator("#prompt-history option").count()) === 2);

    // A reply whose "files" is not an object ends with a backend error and no marker:
    // the page ends the command, shows the error beside Generate and enables it again.
    stub.push({ project_name: "web demo", files: ["not", "an", "object"], requirements: [] });
    await page.fill("#prompt", "Break it");
    await page.click("#generate");
    await waitFor("the backend error beside Generate", async () => (await text(page, "#generate-status")).startsWith("❌ BACKEND ERROR:"), 60000);
    if (await disabled(page, "#generate")) fail("Generate disabled after a backend error");

    // Run with F5, see the output, stop with Shift+F5; the exit code stands out.
    fs.writeFileSync(path.join(dir, "main.py"), 'import sys, time\nprint("hello from the program", flush=True)\nprint("oops on stderr", file=sys.stderr, flush=True)\ntime.sleep(600)\n');
    await page.locator("#project-title").click();
    await page.keyboard.press("F5");
    await waitForOutput(page, "hello from the program");
    await waitForOutput(page, "oops on stderr");
    // Standard error is coloured, standard output is not.
    const rowColours = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#terminal .xterm-rows > div")]
      .map((row) => [row.textContent.trim(), [...row.querySelectorAll("span")].map((s) => s.className).join(" ")])));
    if (!/xterm-fg-1\b/.test(rowColours["oops on stderr"] ?? "")) fail("standard error is not red: " + JSON.stringify(rowColours));
    if (/xterm-fg-\d/.test(rowColours["hello from the program"] ?? "x")) fail("standard output is coloured: " + JSON.stringify(rowColours));
    if (!(await disabled(page, "#run-project")) || (await disabled(page, "#stop-project"))) fail("Run/Stop not set for a running program");
    await waitFor("the elapsed time of the run", async () => /Running web demo… \d+ s/.test(await text(page, "#run-status")));
    await page.keyboard.press("Shift+F5");
    // Stopped as asked: said so, not as a failure with the signal's exit code, and no fix offered.
    await waitFor("the stop beside Run", async () => (await text(page, "#run-status")).startsWith("⏹️ Stopped."), 20000);
    if ((await page.getAttribute("#run-status", "data-kind")) === "error") fail("a stop is shown as an error");
    await waitForOutput(page, "Stopped.");
    if ((await terminalText(page)).includes("code -15")) fail("the panel shows the stop as an exit code");
    if (!(await page.locator("#fix-project").isHidden())) fail("the fix is offered for a program the user stopped");
    if (await disabled(page, "#run-project")) fail("Run disabled after the program stopped");
    // A program that fails by itself still shows its exit code as an error.
    fs.writeFileSync(path.join(dir, "main.py"), "import sys\nsys.exit(3)\n");
    await page.click("#run-project");
    await waitFor("the exit code beside Run", async () => (await text(page, "#run-status")).includes("exited with code 3"), 20000);
    if ((await page.getAttribute("#run-status", "data-kind")) !== "error") fail("a non-zero exit code is not shown as an error");

    // Build: without a package index PyInstaller cannot be installed; the
    // failure is shown beside Build and Build is usable again.
    await page.click("#build-project");
    await waitFor("Build to be disabled", () => disabled(page, "#build-project"), 5000);
    await waitFor("the build outcome", async () => /^(❌ Build Failed|🏆 Build Success)/.test(await text(page, "#build-status")), 240000);
    if (await disabled(page, "#build-project")) fail("Build still disabled after its last line");

    // Readme: missing, then offered as a download.
    await page.click("#download-readme");
    await waitFor("the missing readme note", async () => (await text(page, "#app-status")).includes("README.md not found"));
    fs.writeFileSync(path.join(server.base, "README.md"), "# Readme from the test\n");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#download-readme")]);
    if (download.suggestedFilename() !== "README.md") fail("readme download named " + download.suggestedFilename());

    // A file of the project shown before that arrives late stays out of the
    // editor of the project shown now.
    await createProject(w, "other");
    await page.locator('#project-list button[data-name="web demo"]').click();
    await page.locator('#file-tree button[data-path="main.py"]').waitFor();
    const slowFile = (url) => url.pathname === "/api/projects/web%20demo/file";
    await page.route(slowFile, async (route) => {
      await sleep(800);
      await route.continue();
    });
    await page.click('#file-tree button[data-path="main.py"]');
    await page.locator('#project-list button[data-name="other"]').click();
    await sleep(1500);
    await page.unroute(slowFile);
    if ((await text(page, "#project-title")) !== "other") fail("the project clicked last is not shown");
    if ((await text(page, "#editor-path")) !== "No file open") fail(`the editor of "other" shows ${await text(page, "#editor-path")}`);
    // A project deleted in another tab is let go when this page comes back
    // into view, and nothing more is asked of it.
    await page.evaluate(async () => {
      const res = await fetch("/api/projects/other", { method: "DELETE", headers: { Accept: "application/json" } });
      if (!res.ok) throw new Error("DELETE answered " + res.status);
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await page.locator("#no-selection").waitFor({ state: "visible", timeout: 5000 });
    await waitFor("the note of the deleted project", async () => (await terminalText(page)).includes("Project 'other' no longer exists."));
    if (await page.locator('#project-list button[data-name="other"]').count()) fail("the deleted project is still listed");
    await page.locator('#project-list button[data-name="web demo"]').click();

    // Delete, then shut down from the page.
    await page.click("#delete-project");
    await page.locator('#project-list button[data-name="web demo"]').waitFor({ state: "detached" });
    if (fs.existsSync(dir)) fail("project folder still there");
    await page.click("#shutdown");
    await page.locator("#stopped-overlay").waitFor({ state: "visible" });
    await axe(page, "stopped (light)");
    await page.emulateMedia({ colorScheme: "dark" });
    await axe(page, "stopped (dark)");
    await page.emulateMedia({ colorScheme: "light" });
    const exit = await Promise.race([server.exited, new Promise((r) => setTimeout(() => r(null), 15000))]);
    if (!exit || exit.code !== 0) fail("program did not end with status 0: " + JSON.stringify(exit));
    if (await page.locator("#banner").isVisible()) fail("a shutdown from the page shows the connection-lost banner");
    w.check();
  } catch (e) {
    e.message += "\n--- program output ---\n" + server.log.slice(-3000);
    throw e;
  } finally {
    await server.dispose();
  }
};

// main.py that prints `count` lines, or one line every 100 ms for ever.
const FLOOD = (count) => `import sys\nw = sys.stdout.write\nfor i in range(${count}):\n    w(f"line {i} of the flood\\n")\nprint("\\x1b[32mgreen end\\x1b[0m")\n`;
const TICKER = 'import time\ni = 0\nwhile True:\n    print(f"tick {i}", flush=True)\n    i += 1\n    time.sleep(0.1)\n';

// 200,000 lines of output; a reload and a second tab during a run (attach,
// stop); a server restart during a run (banner, reconnect).
flows.output = async () => {
  const server = await new Server(exe, resourceDir).start();
  try {
    const w = await newWatchedPage(browser, "output");
    const { page } = w;
    await page.goto(server.origin + "/");
    await createProject(w, "flood");
    const dir = server.projectDir("flood");

    // 200,000 lines: all of them reach the page; the panel keeps the end and
    // the full log has every line; the page answers input while they arrive.
    fs.writeFileSync(path.join(dir, "main.py"), FLOOD(200000));
    await page.click("#run-project");
    await page.fill("#project-filter", "flo");
    await waitForOutput(page, "exited with code 0", 180000);
    await waitForOutput(page, "green end");
    if ((await page.locator("#project-list button.project").count()) !== 1) fail("the filter did not apply during the flood");
    // The panel's last lines are the program's last lines, in order (the
    // panel, a fifth of the window, shows four of them above the last two).
    const tail = Array.from({ length: 4 }, (_, i) => `line ${199996 + i} of the flood`).join("");
    if (!(await terminalText(page)).includes(tail)) fail("the flood's last lines are not shown in order: " + (await terminalText(page)).slice(-600));
    await page.fill("#project-filter", "");
    const colours = await page.evaluate(() => [...document.querySelectorAll("#terminal .xterm-rows span")].map((s) => s.className).join(" "));
    if (!/xterm-fg-2/.test(colours)) fail("ANSI green not shown as a colour: " + colours.slice(0, 200));
    const [logPage] = await Promise.all([page.context().waitForEvent("page"), page.click("#full-log")]);
    await logPage.waitForLoadState();
    const full = await logPage.evaluate(() => document.body.innerText);
    // The server keeps the newest part of a run's output and says how much it left out.
    if (!full.includes("line 199999 of the flood") || !/\d+ earlier lines not shown/.test(full)) fail("the full log lacks its end or the note of what was left out");
    await logPage.close();
    // Search: a kept line is found, an absent text is reported.
    await page.fill("#output-search", "line 198765 of the flood");
    await page.press("#output-search", "Enter");
    await waitForOutput(page, "line 198765 of the flood", 5000);
    if ((await text(page, "#output-search-status")) !== "") fail("a kept line is reported as not found");
    await page.fill("#output-search", "no such text anywhere");
    await page.press("#output-search", "Enter");
    await waitFor("the search to report no match", async () => (await text(page, "#output-search-status")) === "Not found");
    await page.fill("#output-search", "");
    await page.press("#output-search", "Enter");

    // Reload during a run: the page attaches (output so far, then live) and
    // offers Stop, not Run.
    fs.writeFileSync(path.join(dir, "main.py"), TICKER);
    await page.click("#clear-output");
    await page.click("#run-project");
    await waitForOutput(page, "tick 3");
    await page.reload();
    await page.locator('#project-list button[data-name="flood"]').click();
    await waitForOutput(page, "tick 1");
    await waitFor("Stop after the reload", async () => !(await disabled(page, "#stop-project")) && (await disabled(page, "#run-project")));
    const seen = await terminalText(page);
    await waitFor("live lines after the attach", async () => {
      const m = [...(await terminalText(page)).matchAll(/tick (\d+)/g)].map((x) => Number(x[1]));
      const before = [...seen.matchAll(/tick (\d+)/g)].map((x) => Number(x[1]));
      return Math.max(...m) > Math.max(...before);
    });
    if (!(await page.locator('#project-list button[data-name="flood"] .badge.running').count())) fail("no running badge");

    // A window resize keeps the panel following the live output.
    const newestTick = async () => Math.max(-1, ...[...(await terminalText(page)).matchAll(/tick (\d+)/g)].map((x) => Number(x[1])));
    for (const size of [{ width: 1000, height: 620 }, { width: 1280, height: 800 }, { width: 1100, height: 700 }]) {
      await page.setViewportSize(size);
      const shown = await newestTick();
      await waitFor(`newer ticks after a resize to ${size.width}x${size.height}`, async () => (await newestTick()) >= shown + 5, 10000);
    }
    await page.setViewportSize({ width: 1280, height: 800 });

    // The wheel takes the view off the end: what it shows stays while the
    // ticks go on (a resize then keeps it there); back at the end, it follows
    // again.
    const box = await page.locator("#terminal").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -120);
    await waitFor("the view off the end", async () => {
      const shown = await newestTick();
      await sleep(1500); // about 15 ticks
      return shown >= 0 && (await newestTick()) === shown;
    }, 10000);
    const kept = await newestTick();
    await page.setViewportSize({ width: 1100, height: 700 });
    await sleep(1000);
    await page.setViewportSize({ width: 1280, height: 800 });
    await sleep(1000);
    if ((await newestTick()) > kept + 2) fail(`a resize took the view back to the end: tick ${kept} shown, then ${await newestTick()}`);
    // (Wheeled down until new ticks come into view with no wheel turned.)
    await waitFor("the view following again", async () => {
      for (let i = 0; i < 10; i++) await page.mouse.wheel(0, 400);
      await sleep(300);
      const shown = await newestTick();
      await sleep(700);
      return (await newestTick()) >= shown + 3;
    }, 30000);

    // A second tab attaches too and stops the program; the first sees the end.
    const w2 = await newWatchedPage(browser, "second tab");
    await w2.page.goto(server.origin + "/");
    await w2.page.locator('#project-list button[data-name="flood"]').click();
    await waitForOutput(w2.page, "tick");
    await waitFor("Stop in the second tab", async () => !(await disabled(w2.page, "#stop-project")));
    await w2.page.click("#stop-project");
    await waitFor("Run enabled in the first tab", async () => !(await disabled(page, "#run-project")), 20000);
    await waitFor("Run enabled in the second tab", async () => !(await disabled(w2.page, "#run-project")), 20000);
    await waitForOutput(page, "exited with code -15");
    w2.check();
    await w2.page.context().close();

    // Server restart during a run: banner, reconnect, state from the server.
    await page.click("#run-project");
    await waitForOutput(page, "tick 2");
    w.serverDown = true;
    await server.stop("SIGINT");
    await page.locator("#banner", { hasText: "Connection to Vintrel lost" }).waitFor({ timeout: 15000 });
    await shot(page, "desktop-connection-lost");
    // After a few tries the banner says the server is gone or moved, and where its address is shown.
    await page.locator("#banner", { hasText: "no longer answers" }).waitFor({ timeout: 30000 });
    if (!(await text(page, "#banner")).includes("starting at http://127.0.0.1:PORT")) fail("the banner does not say how to find the address");
    await axe(page, "server gone");
    await shot(page, "desktop-server-gone");
    await server.start();
    await page.locator("#banner", { hasText: "Reconnected" }).waitFor({ timeout: 20000 });
    w.serverDown = false;
    await waitFor("Run enabled after the restart", async () => !(await disabled(page, "#run-project")) && (await disabled(page, "#stop-project")));
    // The program ended with the server; a new run works on the new server.
    await page.click("#run-project");
    await waitForOutput(page, "tick 1");
    await page.click("#stop-project");
    await waitFor("Run enabled", async () => !(await disabled(page, "#run-project")), 20000);
    w.check();
  } catch (e) {
    e.message += "\n--- program output ---\n" + server.log.slice(-3000);
    throw e;
  } finally {
    await server.dispose();
  }
};

// The output panel as the program's terminal: a prompt without a line feed
// shows at once, typed input with line editing reaches the program, Ctrl+D
// ends its input, Ctrl+C raises KeyboardInterrupt, a traceback keeps its
// indentation, and a reload shows the same screen and can go on typing.
const GREETER = `import sys\nname = input("Name? ")\nprint(f"Hello, {name}!")\nfor line in sys.stdin:\n    print("got", line.strip())\nprint("bye")\n`;
const CRASH = `import time\ndef explode():\n    values = {"a": 1}\n    return values["b"]\n\nprint("  indented\\n\\nafter a blank line", flush=True)\ntime.sleep(1.5)\nexplode()\n`;
// The panel's rows as text (xterm draws spaces as no-break spaces).
const terminalRows = (page) =>
  page.evaluate(() => [...document.querySelectorAll("#terminal .xterm-rows > div")].map((d) => (d.textContent || "").replace(/\u00a0/g, " ").trimEnd()));
flows.terminal = async () => {
  const server = await new Server(exe, resourceDir).start();
  try {
    const w = await newWatchedPage(browser, "terminal");
    const { page } = w;
    await page.goto(server.origin + "/");
    await createProject(w, "greeter");
    const dir = server.projectDir("greeter");

    fs.writeFileSync(path.join(dir, "main.py"), GREETER);
    await page.click("#run-project");
    await waitForOutput(page, "Name? ");
    await page.click("#terminal");
    // "Adx", Backspace, "a", Left, Left, "d": "Ada" after the editing.
    await page.keyboard.type("Adx");
    await page.keyboard.press("Backspace");
    await page.keyboard.type("a");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Delete");
    await page.keyboard.type("d");
    await waitFor("the edited line", async () => (await terminalRows(page)).some((r) => r.endsWith("Name? Ada")));
    await page.keyboard.press("Enter");
    await waitForOutput(page, "Hello, Ada!");
    if (!(await terminalRows(page)).includes("Name? Ada")) fail("the typed line is not shown after the prompt: " + (await terminalRows(page)).join("|"));
    await page.keyboard.type("one");
    await page.keyboard.press("Enter");
    await waitForOutput(page, "got one");
    await shot(page, "desktop-terminal-typing");
    await axeEverywhere(page, "terminal with input");

    // A reload attaches to the same screen, typed lines included, and typing goes on.
    // After the axe pass the window is back at the desktop's size: the view,
    // which followed the end, still shows the last line.
    await waitForOutput(page, "got one");
    const before = (await terminalRows(page)).filter((r) => /Name\?|Hello|got/.test(r));
    await page.reload();
    await page.locator('#project-list button[data-name="greeter"]').click();
    await waitForOutput(page, "got one");
    const after = (await terminalRows(page)).filter((r) => /Name\?|Hello|got/.test(r));
    if (JSON.stringify(after) !== JSON.stringify(before)) fail(`the reload shows another screen: ${JSON.stringify(before)} then ${JSON.stringify(after)}`);
    await waitFor("Stop after the reload", async () => !(await disabled(page, "#stop-project")));
    await page.click("#terminal");
    await page.keyboard.type("two");
    await page.keyboard.press("Enter");
    await waitForOutput(page, "got two");
    await page.keyboard.press("Control+D");
    await waitForOutput(page, "bye");
    await waitForOutput(page, "exited with code 0");
    await waitFor("Run enabled", async () => !(await disabled(page, "#run-project")), 20000);
    // Typing after the end goes nowhere and breaks nothing.
    await page.click("#terminal");
    await page.keyboard.type("late");
    await page.keyboard.press("Enter");

    // A traceback keeps its indentation; blank lines stay.
    fs.writeFileSync(path.join(dir, "main.py"), CRASH);
    await page.click("#clear-output");
    await page.click("#run-project");
    await waitForOutput(page, "after a blank line");
    const printedRows = await terminalRows(page);
    const at = printedRows.indexOf("  indented");
    if (at < 0 || printedRows[at + 1] !== "" || printedRows[at + 2] !== "after a blank line") fail("indentation or the blank line lost: " + printedRows.join("|"));
    await waitForOutput(page, "KeyError: 'b'");
    const rows = await terminalRows(page);
    if (!rows.some((r) => /^  File ".*main\.py", line 4, in explode$/.test(r)) || !rows.includes('    return values["b"]')) fail("the traceback lost its indentation: " + rows.join("|"));
    await shot(page, "desktop-terminal-traceback");

    // Ctrl+C interrupts a running program (KeyboardInterrupt), unlike Stop.
    fs.writeFileSync(path.join(dir, "main.py"), 'import time\nprint("waiting", flush=True)\ntime.sleep(60)\n');
    await page.click("#clear-output");
    await page.click("#run-project");
    await waitForOutput(page, "waiting");
    await page.click("#terminal");
    await page.keyboard.press("Control+C");
    await waitForOutput(page, "KeyboardInterrupt");
    await waitFor("Run enabled after Ctrl+C", async () => !(await disabled(page, "#run-project")), 10000);
    w.check();
  } catch (e) {
    e.message += "\n--- program output ---\n" + server.log.slice(-3000);
    throw e;
  } finally {
    await server.dispose();
  }
};

// A file changed by a generation while open: reloaded when clean; both
// versions shown when edited, and a stale save is refused.
flows.editor = async () => {
  const server = await new Server(exe, resourceDir).start();
  try {
    const w = await newWatchedPage(browser, "editor");
    const { page } = w;
    await page.goto(server.origin + "/");
    await useStubProvider(w, server);
    await createProject(w, "edits");
    const dir = server.projectDir("edits");
    await openFile(page, "main.py");

    // Clean editor: the generation's text replaces it.
    stub.push({ project_name: "edits", files: { "main.py": 'print("version two")\n' }, requirements: [] });
    await page.fill("#prompt", "Change main.py");
    await page.click("#generate");
    await waitFor("the generation", async () => (await text(page, "#generate-status")).startsWith("✅"), 120000);
    await waitFor("the reloaded text", async () => (await editorText(page)).includes("version two"));
    await waitFor("the reload note", async () => /Reloaded/.test(await text(page, "#editor-status")));

    // Unsaved edits sent without saving: the next generation's text is shown beside them.
    await page.click("#editor-host .cm-content");
    await page.keyboard.press("Control+End");
    await page.keyboard.type('print("my edit")\n');
    stub.push({ project_name: "edits", files: { "main.py": 'print("version three")\n' }, requirements: [] });
    await page.fill("#prompt", "Change main.py again");
    await page.click("#generate");
    await page.click("#send-unsaved");
    if (!(await page.locator("#unsaved-choice").isHidden())) fail("the offer stays after the choice");
    await page.locator("#conflict").waitFor({ state: "visible", timeout: 120000 });
    if (!(await page.locator("#disk-host").textContent()).includes("version three")) fail("the disk version is not shown");
    if (!(await editorText(page)).includes("my edit")) fail("the edits were lost");
    if (stub.lastBody.includes("my edit") || !stub.lastBody.includes("version two")) fail("the request did not carry main.py as it is on disk");
    if (!(await disabled(page, "#save-file"))) fail("Save enabled while both versions are shown");
    await axe(page, "editor: file changed on disk");
    await shot(page, "desktop-conflict");
    if (fs.readFileSync(path.join(dir, "main.py"), "utf8") !== 'print("version three")\n') fail("the disk file changed");
    await page.click("#conflict-keep-mine");
    await page.keyboard.press("Control+S");
    await waitFor("my version on disk", () => fs.readFileSync(path.join(dir, "main.py"), "utf8").includes("my edit"));

    // The disk changes again under unsaved edits and Save comes first: the
    // server refuses the stale text (409) and the page shows both versions.
    await page.click("#editor-host .cm-content");
    await page.keyboard.type("# more\n");
    fs.writeFileSync(path.join(dir, "main.py"), 'print("from elsewhere")\n');
    w.expect(409, "/save");
    await page.keyboard.press("Control+S");
    await page.locator("#conflict").waitFor({ state: "visible", timeout: 10000 });
    if (fs.readFileSync(path.join(dir, "main.py"), "utf8") !== 'print("from elsewhere")\n') fail("stale text was written");
    await page.click("#conflict-take-disk");
    await waitFor("the disk text in the editor", async () => (await editorText(page)).includes("from elsewhere"));
    w.expected = []; // the poll may have seen the change before the save did
    w.check();
  } catch (e) {
    e.message += "\n--- program output ---\n" + server.log.slice(-3000);
    throw e;
  } finally {
    await server.dispose();
  }
};

// History beside the prompt: two generations listed with their prompt,
// files, tokens and price; an entry's changes in the merge view; Undo puts
// the file back in the editor. A failing run offers the fix loop, which
// ends; a budget refuses a generation; a slow generation is cancelled.
flows.history = async () => {
  const server = await new Server(exe, resourceDir).start();
  try {
    const w = await newWatchedPage(browser, "history", { colorScheme: "light" });
    const { page } = w;
    await page.goto(server.origin + "/");
    await useStubProvider(w, server);
    await createProject(w, "undo me");
    const dir = server.projectDir("undo me");
    const mainPy = () => fs.readFileSync(path.join(dir, "main.py"), "utf8");
    async function generate(prompt, files) {
      stub.push({ project_name: "undo me", files, requirements: [] });
      await page.fill("#prompt", prompt);
      await page.click("#generate");
      await waitFor(`the generation "${prompt}"`, async () => (await text(page, "#generate-status")).startsWith("✅"), 120000);
    }
    const entries = page.locator("#history-list > li");
    const newest = () => entries.first().textContent();

    await generate("First version", { "main.py": 'print("version one")\n' });
    await generate("Second version", { "main.py": 'print("version two")\n', "helper.py": "X = 1\n" });
    await openFile(page, "main.py");
    await waitFor("both generations in the history", async () => (await entries.count()) >= 3 && (await newest()).includes("Second version"));
    const entry = await newest();
    for (const part of ["Generation", "Second version", "main.py", "helper.py", "1200 + 3400 tokens", "$0.00860"])
      if (!entry.includes(part)) fail(`the newest entry lacks "${part}": ${entry}`);
    if (!(await entries.nth(1).textContent()).includes("First version")) fail("the first generation is not the second entry");

    // Its changes: main.py changed (the old line shown deleted), helper.py added.
    await entries.first().locator("button[data-action=diff]").click();
    const dialog = page.locator("#diff-dialog");
    await dialog.locator(".diff-file").nth(1).waitFor();
    const mainDiff = dialog.locator(".diff-file", { hasText: "main.py" });
    await mainDiff.locator(".cm-deletedChunk").waitFor();
    if (!(await mainDiff.locator(".cm-deletedChunk").textContent()).includes("version one")) fail("the deleted line is not shown");
    if (!(await mainDiff.locator(".cm-content").textContent()).includes("version two")) fail("the new line is not shown");
    if (!(await dialog.locator(".diff-file", { hasText: "helper.py" }).textContent()).includes("X = 1")) fail("the added file is not shown");
    await axe(page, "history: an entry's changes (light)");
    await shot(page, "desktop-history-diff-light");
    await page.emulateMedia({ colorScheme: "dark" });
    await axe(page, "history: an entry's changes (dark)");
    await shot(page, "desktop-history-diff-dark");
    await page.emulateMedia({ colorScheme: "light" });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });

    // Undo: every restore control is disabled from the click until DONE_RESTORE.
    const lockedAtOnce = await page.evaluate(() => {
      document.querySelector("#history-list > li:first-child button[data-action=undo]").click();
      const controls = [...document.querySelectorAll("#history-list button[data-action=undo], #history-list button[data-action=restore]")];
      return controls.length > 0 && controls.every((b) => b.disabled) && document.getElementById("generate").disabled;
    });
    if (!lockedAtOnce) fail("the restore controls and Generate are not disabled while the undo runs");
    await waitFor("the undo", async () => (await text(page, "#history-status")).startsWith("✅ Undid the generation “Second version” of "), 60000);
    if (mainPy() !== 'print("version one")\n') fail("main.py is not back: " + mainPy());
    if (fs.existsSync(path.join(dir, "helper.py"))) fail("the file added by the undone generation is still there");
    await waitFor("main.py back in the editor", async () => (await editorText(page)).includes("version one"), 15000);
    await page.locator('#file-tree button[data-path="helper.py"]').waitFor({ state: "detached" });
    // The restore entry says what was restored and when, not an id.
    await waitFor("the restore entry", async () => /^\s*Restored the generation “First version” of \d{4}-\d\d-\d\d \d\d:\d\d/.test(await newest()));
    if (await disabled(page, "#generate")) fail("Generate still disabled after the undo");

    // A run that fails offers the fix; the loop runs, fixes, runs again and ends.
    // It prints in each of the 16 colours first: all of them must be readable in both themes.
    await generate("Crash", { "main.py": 'print("about to fail")\nprint("".join(f"\\x1b[{c}m{c} " for c in [*range(30, 38), *range(90, 98)]) + "\\x1b[0m")\nraise RuntimeError("boom")\n' });
    await page.click("#run-project");
    await page.locator("#fix-project").waitFor({ state: "visible", timeout: 30000 });
    await waitForOutput(page, "91 92 93");
    await axe(page, "history: a failed run offers the fix (light)");
    await page.emulateMedia({ colorScheme: "dark" });
    await axe(page, "history: a failed run offers the fix (dark)");
    await shot(page, "desktop-history-failed-dark");
    await page.emulateMedia({ colorScheme: "light" });
    stub.push({ project_name: "undo me", files: { "main.py": 'print("fixed by the model")\n' }, requirements: [] });
    if (!(await text(page, "#run-status")).includes("exited with code 1")) fail("the failed run's exit code is not shown");
    // The traceback's place is a link: it opens main.py at the line that raised.
    await page.locator('#file-tree button[data-path="helper.py"]').waitFor({ state: "detached" });
    await page.locator('#record-list button[data-path="vintrel.json"]').click();
    await waitFor("vintrel.json in the editor", async () => (await text(page, "#editor-path")).startsWith("vintrel.json"));
    // Where the word "File" of the traceback's line is drawn.
    const spot = await page.evaluate(() => {
      const rows = [...document.querySelectorAll("#terminal .xterm-rows > div")].filter((r) => /File ".*main\.py", line 3/.test(r.textContent));
      const walker = document.createTreeWalker(rows[rows.length - 1], NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.textContent.indexOf("File");
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + 4);
        const r = range.getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      }
      return null;
    });
    if (!spot) fail("no traceback line in the panel: " + (await terminalText(page)).slice(-400));
    await page.mouse.move(spot.x, spot.y);
    await page.waitForTimeout(300);
    await page.mouse.click(spot.x, spot.y);
    await waitFor("main.py at the traceback's line", async () =>
      (await text(page, "#editor-path")) === "main.py" &&
      ((await page.locator("#editor-host .cm-activeLine").textContent()) ?? "").includes('raise RuntimeError("boom")'), 10000);
    const fixStarted = Date.now();
    await page.click("#fix-project");
    await waitFor("the fix loop's end", async () => /Fix loop ended: the program works/.test(await text(page, "#fix-status")), 120000);
    // The loop's outcome carries the time the whole loop took, and the failed
    // run's exit code is gone once the program works.
    const loopSeconds = Number(/\((\d+\.\d) s\)$/.exec(await text(page, "#fix-status"))?.[1]);
    if (!(loopSeconds >= 0.1 && loopSeconds <= (Date.now() - fixStarted) / 1000 + 0.1)) fail("the fix loop's time is not its own: " + (await text(page, "#fix-status")));
    if ((await text(page, "#run-status")).includes("exited with code 1")) fail("the failed run's exit code still stands after the fix");
    if (!stub.lastBody.includes("RuntimeError: boom")) fail("the fix request does not hold the traceback");
    if (!mainPy().includes("fixed by the model")) fail("the fix was not written");
    await waitForOutput(page, "fixed by the model");
    await waitFor("the fix in the history", async () => /^\s*Fix/.test(await newest()));
    if (!(await page.locator("#fix-project").isHidden())) fail("the fix is still offered after it ended");
    await shot(page, "desktop-history-fixed");

    // Budgets: the project is over a budget below its cost, and a generation is refused.
    await page.click(".project-header details.budget summary");
    await page.fill("#project-budget-input", "0.01");
    await page.click("#project-budget-form button[type=submit]");
    await waitFor("the project budget", async () => (await text(page, "#project-budget")) === "of $0.01000 budget");
    if ((await page.getAttribute("#project-budget", "data-kind")) !== "over") fail("the project is not shown over its budget");
    if (JSON.parse(fs.readFileSync(path.join(dir, "vintrel.json"), "utf8")).budget !== 0.01) fail("the budget is not in vintrel.json");
    const asked = stub.requests;
    await page.fill("#prompt", "One more");
    await page.click("#generate");
    await waitFor("the refusal beside the prompt", async () => /❌ Budget reached: 'undo me'/.test(await text(page, "#generate-status")), 30000);
    if (stub.requests !== asked) fail("a refused generation asked the model");
    await page.click(".sidebar details.budget summary");
    await page.fill("#month-budget-input", "5");
    await page.click("#month-budget-form button[type=submit]");
    await waitFor("the monthly budget", async () => / of \$5\.00000$/.test(await text(page, "#month-total")));
    await axe(page, "history panel with budgets and a refusal (light)");
    await shot(page, "desktop-history-budget");
    await page.click("#project-budget-clear");
    await waitFor("no project budget", async () => (await text(page, "#project-budget")) === "no budget");

    // A slow generation cancelled from the page (over a second connection).
    const before = mainPy();
    stub.pushSlow({ project_name: "undo me", files: { "main.py": 'print("too late")\n' }, requirements: [] }, 8000);
    await page.fill("#prompt", "Slow one");
    await page.click("#generate");
    await page.locator("#cancel-generation").waitFor({ state: "visible" });
    await waitFor("the request to reach the model", () => stub.lastBody && stub.lastBody.includes("Slow one"));
    await page.click("#cancel-generation");
    await waitFor("the cancel beside the prompt", async () => /Generation cancelled/.test(await text(page, "#generate-status")), 20000);
    await page.locator("#cancel-generation").waitFor({ state: "hidden" });
    if (mainPy() !== before) fail("a cancelled generation wrote main.py");

    // A page reloaded while a generation waits on the model learns of it from
    // the server, offers its Cancel, and sees it end.
    stub.pushSlow({ project_name: "undo me", files: { "main.py": 'print("too late")\n' }, requirements: [] }, 30000);
    await page.fill("#prompt", "Slow over a reload");
    await page.click("#generate");
    await waitFor("the request to reach the model", () => stub.lastBody && stub.lastBody.includes("Slow over a reload"));
    await page.reload();
    // The reload comes back to the project, with its last run's output.
    await waitFor("the project after the reload", async () => (await text(page, "#project-title")) === "undo me", 10000);
    await waitForOutput(page, "The last run of undo me:", 10000);
    await waitForOutput(page, "fixed by the model", 10000);
    await page.locator('#project-list button[data-name="undo me"]').click();
    await page.locator("#cancel-generation").waitFor({ state: "visible" });
    if (!(await disabled(page, "#generate"))) fail("Generate is enabled while a generation waits on the model");
    await page.click("#cancel-generation");
    await waitFor("the generation's end after the reload", async () => /Generation ended/.test(await text(page, "#generate-status")), 20000);
    await page.locator("#cancel-generation").waitFor({ state: "hidden" });
    if (mainPy() !== before) fail("a generation cancelled after a reload wrote main.py");
    w.check();
    await page.context().close();

    // Phone, dark: the history follows the prompt in the one column.
    const phone = await newWatchedPage(browser, "phone history", { viewport: { width: 390, height: 844 }, colorScheme: "dark", isMobile: true, hasTouch: true });
    await phone.page.goto(server.origin + "/");
    await phone.page.locator('#project-list button[data-name="undo me"]').click();
    await phone.page.locator("#history-list > li").nth(3).waitFor();
    const width = await phone.page.evaluate(() => document.documentElement.scrollWidth);
    if (width > 390) fail(`the page is ${width} px wide on a 390 px phone`);
    await phone.page.locator("#history-pane").scrollIntoViewIfNeeded();
    await axe(phone.page, "phone with the history (dark)");
    await shot(phone.page, "phone-history-dark");
    phone.check();
    await phone.page.context().close();
  } catch (e) {
    e.message += "\n--- program output ---\n" + server.log.slice(-3000);
    throw e;
  } finally {
    await server.dispose();
  }
};

// The model sees the code it changes: with the stand-in answering from what
// each request shows it, two features are added one after the other, a file
// with unsaved edits is saved before it is sent, and the fix loop repairs
// the line the traceback names; the line under the prompt says beforehand
// what goes along. A reply cut off at the output limit writes nothing, and
// the provider's context limit leaves files out or refuses the generation.
flows.sources = async () => {
  const server = await new Server(exe, resourceDir).start();
  const firstRequest = stub.bodies.length;
  stub.behaveLikeModel = true;
  try {
    const w = await newWatchedPage(browser, "sources", { colorScheme: "light" });
    const { page } = w;
    await page.goto(server.origin + "/");
    await useStubProvider(w, server);
    await createProject(w, "sources");
    const dir = server.projectDir("sources");
    const mainPy = () => fs.readFileSync(path.join(dir, "main.py"), "utf8");
    const preview = () => text(page, "#source-preview");
    const requests = () => stub.bodies.slice(firstRequest);
    const userMessage = (body) => body.messages.filter((m) => m.role === "user").pop().content;
    // main.py as the request showed it (null: not shown).
    const shownMain = (body) => sourceFile(userMessage(body).replace(/^Requirement: [\s\S]*?\n\nContext:\n/, ""), "main.py");
    const sentMain = []; // main.py on disk when each request was sent
    async function generate(prompt) {
      await page.fill("#prompt", prompt);
      // The preview names main.py and estimates the tokens before anything is sent.
      await waitFor("the preview of the prompt", async () => /main\.py.* · ≈ [\d,]+ tokens in · ≈ \$[\d.]+/.test(await preview()), 10000);
      sentMain.push(mainPy());
      await page.click("#generate");
      await waitFor(`the generation "${prompt}"`, async () => (await text(page, "#generate-status")).startsWith("✅ Generated"), 120000);
    }

    await generate("add feature alpha");
    await axe(page, "prompt with the preview of what goes along (light)");
    await generate("add feature beta");
    for (const part of ["def alpha():", "def beta():", "Hello from Vintrel Skeleton", "\nalpha()\nbeta()\n"])
      if (!mainPy().includes(part)) fail(`main.py lacks ${JSON.stringify(part)} after two features:\n${mainPy()}`);

    // The program is broken in the editor; the unsaved file is marked in the preview.
    await openFile(page, "main.py");
    await page.click("#editor-host .cm-content");
    await page.keyboard.press("Control+End");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Home");
    await page.keyboard.type("undefined_name()");
    await page.keyboard.press("Enter");
    await waitFor("the unsaved mark", async () => (await preview()).includes("main.py (unsaved)"), 5000);
    await shot(page, "desktop-sources-unsaved-light");

    // Generate with the unsaved file: the page offers to save it first.
    const broken = mainPy().replace("\nbeta()\n", "\nundefined_name()\nbeta()\n");
    await page.fill("#prompt", "add feature gamma");
    await page.click("#generate");
    await page.locator("#unsaved-choice").waitFor({ state: "visible", timeout: 10000 });
    if (!(await text(page, "#unsaved-choice-text")).startsWith("main.py has unsaved edits")) fail("the offer does not name main.py");
    if (stub.bodies.length - firstRequest !== 2) fail("a request went out before the unsaved file was dealt with");
    await axe(page, "the offer to save before sending (light)");
    await page.emulateMedia({ colorScheme: "dark" });
    await axe(page, "the offer to save before sending (dark)");
    await shot(page, "desktop-sources-offer-dark");
    await page.emulateMedia({ colorScheme: "light" });
    sentMain.push(broken);
    await page.click("#save-and-send");
    await waitFor("the generation with the saved file", async () => (await text(page, "#generate-status")).startsWith("✅ Generated"), 120000);
    if (!(await page.locator("#unsaved-choice").isHidden())) fail("the offer stays after the choice");
    if (!mainPy().includes("def gamma():") || !mainPy().includes("\nundefined_name()\nbeta()\ngamma()\n")) fail("the saved edit did not reach the model:\n" + mainPy());

    // The run fails; the fix loop started from the page repairs the named line.
    await waitFor("the reloaded editor", async () => (await editorText(page)).includes("def gamma():"), 15000);
    await page.click("#run-project");
    await page.locator("#fix-project").waitFor({ state: "visible", timeout: 30000 });
    const failing = mainPy();
    const badLine = failing.split("\n").indexOf("undefined_name()") + 1;
    sentMain.push(failing);
    await page.click("#fix-project");
    await waitFor("the fix loop's end", async () => /Fix loop ended/.test(await text(page, "#fix-status")), 120000);
    if (!/the program works/.test(await text(page, "#fix-status"))) fail("the fix loop did not end with a working program: " + (await text(page, "#fix-status")));
    const fixed = mainPy();
    for (const part of ["def alpha():", "def beta():", "def gamma():", "\npass  # fixed\nbeta()\n"])
      if (!fixed.includes(part)) fail(`main.py lacks ${JSON.stringify(part)} after the fix:\n${fixed}`);
    await page.click("#run-project");
    await waitFor("a clean run", async () => (await text(page, "#run-status")).includes("exited with code 0"), 30000);
    for (const line of ["feature alpha", "feature beta", "feature gamma"]) await waitForOutput(page, line);

    // What each request carried: main.py as it was on disk when it was sent;
    // the fix request also the traceback that names main.py's failing line.
    const sent = requests();
    if (sent.length !== sentMain.length) fail(`${sent.length} requests for ${sentMain.length} sends`);
    sent.forEach((body, i) => {
      if (shownMain(body) !== sentMain[i]) fail(`request ${i + 1} did not carry the current main.py:\n${userMessage(body).slice(-1500)}`);
    });
    const fixRequest = userMessage(sent[sent.length - 1]);
    if (!fixRequest.startsWith("Requirement: Fix the error")) fail("the last request is not the fix");
    if (!new RegExp(`File "[^"]*main\\.py", line ${badLine}\\b`).test(fixRequest)) fail(`the fix request lacks the traceback of line ${badLine}`);

    // A reply cut off at the output limit is a failure beside Generate and writes nothing.
    stub.finishReason = "length";
    const before = mainPy();
    await page.fill("#prompt", "add feature delta");
    await page.click("#generate");
    await waitFor("the cut-off refusal", async () => (await text(page, "#generate-status")).startsWith("❌ The model's reply was cut off"), 120000);
    if ((await page.getAttribute("#generate-status", "data-kind")) !== "error") fail("a cut-off reply is not shown as a failure");
    if (mainPy() !== before) fail("a cut-off reply was written");
    stub.finishReason = "stop";

    // The provider form shows the limits (the defaults for a record without
    // them) and sends them back.
    const records = await page.evaluate(() => fetch("/api/config/providers").then((r) => r.json()));
    const plain = records.find((r) => r.context_limit === undefined && r.output_limit === undefined);
    await page.click("#open-settings");
    await page.click("#tab-providers");
    if (plain) {
      await page.locator(`#provider-rows tr[data-id="${plain.id}"]`).getByRole("button", { name: `Edit ${plain.id}` }).click();
      const shown = [await page.inputValue("#prov-context-limit"), await page.inputValue("#prov-output-limit")];
      if (shown.join() !== "32000,8192") fail(`${plain.id} without limits shows ${shown.join(", ")}`);
      await page.click("#cancel-provider");
    }
    async function setLimit(contextLimit) {
      if (!(await page.locator("#settings-dialog").isVisible())) {
        await page.click("#open-settings");
        await page.click("#tab-providers");
      }
      await page.locator('#provider-rows tr[data-id="stub"]').getByRole("button", { name: "Edit stub" }).click();
      await page.fill("#prov-context-limit", String(contextLimit));
      await page.click("#save-provider");
      await waitFor("the saved provider", async () => (await text(page, "#settings-status")) === "✅ Provider stub saved.");
      await page.click("#close-settings");
    }
    await page.locator('#provider-rows tr[data-id="stub"]').getByRole("button", { name: "Edit stub" }).click();
    await page.fill("#prov-output-limit", "0");
    await page.click("#save-provider");
    await waitFor("the limit's error", async () => /whole number of tokens/.test(await text(page, "#prov-output-limit-error")));
    await page.fill("#prov-output-limit", "40000");
    await page.click("#save-provider");
    await waitFor("the limits' error", async () => /smaller than the context limit/.test(await text(page, "#prov-output-limit-error")));
    await page.fill("#prov-output-limit", "8192");
    await page.click("#cancel-provider");

    // A large second file goes along while it fits, and is left out by a smaller limit.
    fs.writeFileSync(path.join(dir, "helper.py"), Array.from({ length: 1000 }, (_, i) => `VALUE_${i} = "${"x".repeat(30)}"\n`).join(""));
    await page.click("#close-settings");
    await page.click("#refresh-tree");
    await page.fill("#prompt", "add feature epsilon");
    await waitFor("helper.py in the preview", async () => (await preview()).includes("helper.py"), 10000);
    if (await page.locator("#source-preview s.file").count()) fail("a file is left out under the default limit: " + (await preview()));
    await setLimit(16000);
    const yaml = fs.readFileSync(path.join(server.base, "config", "providers.yaml"), "utf8");
    if (!/context_limit:\s*16000\b/.test(yaml) || !/output_limit:\s*8192\b/.test(yaml)) fail("the limits are not in providers.yaml:\n" + yaml);
    await waitFor("helper.py left out", async () => (await page.locator("#source-preview s.file").allTextContents()).join() === "helper.py", 10000);
    if (!(await preview()).includes("helper.py (left out)")) fail("the left-out file is not named so: " + (await preview()));
    await page.locator("#source-preview").scrollIntoViewIfNeeded();
    await axe(page, "preview with a file left out (light)");
    await shot(page, "desktop-sources-left-out-light");
    await page.emulateMedia({ colorScheme: "dark" });
    await axe(page, "preview with a file left out (dark)");
    await shot(page, "desktop-sources-left-out-dark");
    await page.emulateMedia({ colorScheme: "light" });

    // main.py alone does not fit: the preview says so and Generate sends nothing.
    await setLimit(9000); // less than the reply's reserve (the output limit) and the request
    await waitFor("the refusal in the preview", async () => /❌/.test(await preview()), 10000);
    const asked = stub.requests;
    await page.click("#generate");
    await waitFor("the refusal beside Generate", async () => (await text(page, "#generate-status")).startsWith("❌"), 10000);
    if (stub.requests !== asked) fail("a generation the preview refuses was sent");
    await shot(page, "desktop-sources-refused-light");
    w.check();
  } catch (e) {
    e.message += "\n--- program output ---\n" + server.log.slice(-3000);
    throw e;
  } finally {
    stub.behaveLikeModel = false;
    stub.finishReason = "stop";
    await server.dispose();
  }
};

// Keyboard only, screenshots in both themes, a phone-sized viewport.
flows.access = async () => {
  const server = await new Server(exe, resourceDir).start();
  try {
    const seed = await newWatchedPage(browser, "seed");
    await seed.page.goto(server.origin + "/");
    await createProject(seed, "alpha");
    await seed.page.context().close();
    fs.writeFileSync(path.join(server.projectDir("alpha"), "long.py"), Array.from({ length: 120 }, (_, i) => `value_${i} = ${i}\n`).join(""));
    for (let i = 0; i < 40; i++) copyProject(server, "alpha", `project ${String(i).padStart(2, "0")}`);

    const w = await newWatchedPage(browser, "keyboard", { colorScheme: "light" });
    const { page } = w;
    await page.goto(server.origin + "/");
    await page.locator('#project-list button[data-name="project 39"]').waitFor();
    // The list scrolls on its own, not the page.
    const listScrolls = await page.evaluate(() => {
      const l = document.getElementById("project-list");
      return l.scrollHeight > l.clientHeight && document.documentElement.scrollHeight <= window.innerHeight;
    });
    if (!listScrolls) fail("the project list does not scroll on its own");

    // Keyboard: filter, pick a project, open a file, edit, save, generate with Ctrl+Enter.
    await page.focus("#project-filter");
    await page.keyboard.type("alpha");
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => document.activeElement?.dataset.name);
    if (focused !== "alpha") fail("Tab from the filter does not reach the project: " + focused);
    await page.keyboard.press("Enter");
    await waitFor("the project", async () => (await text(page, "#project-title")) === "alpha");
    // Choosing with Enter keeps the focus on the chosen project, not on the page's body.
    await page.waitForTimeout(300);
    const afterEnter = await page.evaluate(() => document.activeElement?.dataset.name ?? document.activeElement?.tagName);
    if (afterEnter !== "alpha") fail("the focus left the chosen project: " + afterEnter);
    const mainPy = page.locator('#file-tree button[data-path="main.py"]');
    await mainPy.waitFor();
    await mainPy.focus();
    await page.keyboard.press("Enter");
    await page.locator("#editor-host .cm-content").waitFor();
    await page.keyboard.press("Tab"); // leaves the tree entry...
    await page.locator("#editor-host .cm-content").focus();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("# typed with the keyboard\n");
    await page.keyboard.press("Control+S");
    await waitFor("the keyboard save", () => fs.readFileSync(path.join(server.projectDir("alpha"), "main.py"), "utf8").includes("typed with the keyboard"));

    // Python indents by four spaces; Tab and Shift+Tab indent inside the
    // editor, and Esc then Tab leaves it.
    const activeLine = () => page.evaluate(() => document.querySelector("#editor-host .cm-activeLine")?.textContent ?? "");
    await page.keyboard.type("def f():");
    await page.keyboard.press("Enter");
    if ((await activeLine()) !== "    ") fail(`the line after "def f():" is indented ${JSON.stringify(await activeLine())}`);
    await page.keyboard.type("return 1");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.type("x = 1");
    await page.keyboard.press("Tab");
    if ((await activeLine()) !== "    x = 1") fail("Tab does not indent by four spaces: " + JSON.stringify(await activeLine()));
    await page.keyboard.press("Shift+Tab");
    if ((await activeLine()) !== "x = 1") fail("Shift+Tab does not take the indent back: " + JSON.stringify(await activeLine()));
    await page.keyboard.press("Control+S");
    await waitFor("the indented save", () => fs.readFileSync(path.join(server.projectDir("alpha"), "main.py"), "utf8").includes("def f():\n    return 1\nx = 1"));
    await page.keyboard.press("Escape");
    await page.keyboard.press("Tab");
    if (await page.evaluate(() => !!document.activeElement?.closest("#editor-host"))) fail("Esc then Tab does not leave the editor");

    // Ctrl+P opens a file by a part of its name.
    await page.keyboard.press("Control+P");
    await page.locator("#open-file-dialog").waitFor({ state: "visible" });
    if ((await page.evaluate(() => document.activeElement?.id)) !== "open-file-filter") fail("the file filter is not focused");
    await page.keyboard.type("know");
    await waitFor("one match", async () => (await page.locator("#open-file-list button").count()) === 1);
    await axe(page, "open a file by name (light)");
    await shot(page, "desktop-open-file");
    await page.emulateMedia({ colorScheme: "dark" });
    await axe(page, "open a file by name (dark)");
    await page.emulateMedia({ colorScheme: "light" });
    await page.keyboard.press("Enter");
    await waitFor("knowledgebase.txt in the editor", async () => (await text(page, "#editor-path")) === "knowledgebase.txt");
    if (!(await page.locator("#open-file-dialog").isHidden())) fail("the dialog stays open");
    await page.keyboard.press("Control+P");
    await page.keyboard.type("main");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await waitFor("main.py in the editor", async () => (await text(page, "#editor-path")) === "main.py");
    const tabs = await page.evaluate(() => [...document.querySelectorAll("[role=tab]")].every((t) => t.closest("[role=tablist]") && document.getElementById(t.getAttribute("aria-controls"))?.getAttribute("role") === "tabpanel"));
    if (!tabs) fail("tabs without their roles");
    // A folder opens from the keyboard.
    const venv = page.locator('#file-tree button.entry.dir[data-path=".venv"]');
    await venv.focus();
    await page.keyboard.press("Enter");
    if ((await venv.getAttribute("aria-expanded")) !== "true") fail("a folder does not open with Enter");
    await page.keyboard.press("Enter");
    await axe(page, "workspace with a project (light)");
    await shot(page, "desktop-light");

    // Tab goes through the whole page and back to its start without being
    // kept anywhere; the terminal is passed through, with its focus shown.
    const focusName = () => page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return "body";
      if (e.classList.contains("xterm-helper-textarea")) return "terminal";
      return e.id || e.dataset.path || e.dataset.name || e.getAttribute("aria-label") || e.tagName + ":" + e.textContent.trim().slice(0, 20);
    });
    await page.focus("#new-project-name");
    const visited = [];
    for (let i = 0; i < 400 && !visited.includes("terminal"); i++) {
      // The editor takes Tab for indenting; Esc first lets Tab move on.
      if (String(visited[visited.length - 1]).startsWith("Contents of")) await page.keyboard.press("Escape");
      await page.keyboard.press("Tab");
      visited.push(await focusName());
    }
    if (!visited.includes("terminal")) fail("Tab never reached the output panel: " + visited.slice(-10).join(", "));
    if (!visited.includes("clear-output") || visited.indexOf("clear-output") > visited.indexOf("terminal")) fail("Clear is not before the terminal: " + visited.slice(-5).join(", "));
    const frame = await page.evaluate(() => getComputedStyle(document.getElementById("terminal")).outlineStyle);
    if (frame !== "solid") fail("the focused terminal shows no focus: " + frame);
    await shot(page, "desktop-terminal-focused");
    // The terminal is the page's last control: Tab leaves the page, and the next Tab starts it again.
    await page.keyboard.press("Tab");
    if ((await focusName()) === "terminal") fail("Tab does not leave the terminal");
    await page.keyboard.press("Tab");
    if (!(await focusName()).startsWith("A:Skip")) fail("Tab after the terminal does not come round to the page's start: " + (await focusName()));
    await page.focus("#clear-output");
    await page.keyboard.press("Tab");
    if ((await focusName()) !== "terminal") fail("Tab from Clear does not reach the terminal: " + (await focusName()));
    await page.keyboard.press("Shift+Tab");
    if ((await focusName()) !== "clear-output") fail("Shift+Tab from the terminal does not reach Clear: " + (await focusName()));
    // Esc lets go of the terminal for its frame; Tab from there goes on past
    // the terminal, Shift+Tab back to Clear.
    await page.keyboard.press("Tab");
    await page.keyboard.press("Escape");
    if ((await page.evaluate(() => document.activeElement?.id)) !== "terminal") fail("Esc does not move to the panel's frame: " + (await focusName()));
    await page.keyboard.press("Tab");
    if ((await focusName()) === "terminal") fail("Tab after Esc goes back into the terminal");
    // Straight into the terminal's input, so the step does not depend on the
    // tab order the steps above left behind.
    await page.focus("#terminal .xterm-helper-textarea");
    await page.keyboard.press("Escape");
    await waitFor("Esc to move to the panel's frame", async () => (await page.evaluate(() => document.activeElement?.id)) === "terminal", 2000);
    await page.keyboard.press("Shift+Tab");
    if ((await focusName()) !== "clear-output") fail("Shift+Tab after Esc does not reach Clear: " + (await focusName()));
    // And back: Shift+Tab from the terminal goes through the whole page to
    // its first control, through the editor too (Esc first), never kept.
    await page.focus("#terminal .xterm-helper-textarea");
    const back = ["terminal"];
    for (let i = 0; i < 400 && !String(back[back.length - 1]).startsWith("A:Skip"); i++) {
      if (String(back[back.length - 1]).startsWith("Contents of")) await page.keyboard.press("Escape");
      await page.keyboard.press("Shift+Tab");
      back.push(await focusName());
    }
    if (!String(back[back.length - 1]).startsWith("A:Skip")) fail("Shift+Tab does not come back to the page's start: " + back.slice(-10).join(", "));
    const missed = visited.filter((name) => !back.includes(name));
    if (missed.length) fail("Shift+Tab passes over controls that Tab reaches: " + missed.join(", "));
    await shot(page, "desktop-light-after-terminal");

    // The editor has most of the height: at 1280×800, with the guide of a
    // start without a key on the screen, a long file shows at least 25 whole lines.
    if (await page.locator("#guide").isHidden()) fail("the guide is not on the screen (this flow has no key)");
    await openFile(page, "long.py");
    const editorLines = () => page.evaluate(() => {
      const box = document.querySelector("#editor-host .cm-scroller").getBoundingClientRect();
      return [...document.querySelectorAll("#editor-host .cm-line")].filter((l) => {
        const r = l.getBoundingClientRect();
        return r.height > 0 && r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
      }).length;
    });
    const lines = await editorLines();
    if (lines < 25) fail(`the editor shows ${lines} lines of a long file at 1280×800`);
    await shot(page, "desktop-long-file");
    // Expanded, the guide's steps take height from the files and the editor
    // no more than the guide's own few lines.
    await page.click("#guide-collapse");
    if ((await page.getAttribute("#guide-collapse", "aria-expanded")) !== "true") fail("the guide does not expand");
    if ((await editorLines()) < 15) fail(`the expanded guide leaves the editor ${await editorLines()} lines`);
    await page.click("#guide-collapse");
    if ((await page.getAttribute("#guide-collapse", "aria-expanded")) !== "false") fail("the guide does not collapse again");
    await openFile(page, "main.py");

    // The file list's width and the output panel's height are splitters
    // moved with the arrow keys, kept across the reload below.
    const treeWidth = () => page.evaluate(() => Math.round(document.getElementById("files-pane").getBoundingClientRect().width));
    const narrow = await treeWidth();
    await page.focus("#tree-splitter");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    const wide = await treeWidth();
    if (wide !== narrow + 64) fail(`the file list is ${wide} px wide after two steps from ${narrow} px`);
    const outputHeight = () => page.evaluate(() => Math.round(document.getElementById("output-panel").getBoundingClientRect().height));
    const tall = await outputHeight();
    await page.focus("#output-splitter");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    const low = await outputHeight();
    if (low !== tall - 64) fail(`the output panel is ${low} px high after two steps down from ${tall} px`);
    if (Number(await page.getAttribute("#output-splitter", "aria-valuenow")) !== low) fail("the splitter's value is not the panel's height");

    // A reload comes back to the same project and open file.
    await page.reload();
    await waitFor("the project after a reload", async () => (await text(page, "#project-title")) === "alpha", 10000);
    await waitFor("main.py after a reload", async () => (await text(page, "#editor-path")) === "main.py", 10000);
    if (!(await editorText(page)).includes("typed with the keyboard")) fail("the reloaded editor does not show main.py");
    if (!/project=alpha&file=main\.py/.test(page.url())) fail("the address does not keep the place: " + page.url());
    if (!(await page.locator('#file-tree button[data-path="main.py"][aria-current="true"]').count())) fail("the tree does not mark the reopened file");
    if ((await treeWidth()) !== wide) fail(`the file list's width is not kept: ${await treeWidth()} px, not ${wide} px`);
    if ((await outputHeight()) !== low) fail(`the output panel's height is not kept: ${await outputHeight()} px, not ${low} px`);

    // Settings tabs with the arrow keys.
    await page.click("#open-settings");
    await page.focus("#tab-app");
    await page.keyboard.press("ArrowRight");
    if ((await page.getAttribute("#tab-providers", "aria-selected")) !== "true") fail("arrow keys do not move between tabs");
    await page.keyboard.press("Escape");

    // The theme switch.
    await page.click("#theme-toggle");
    if ((await page.evaluate(() => document.documentElement.dataset.theme)) !== "dark") fail("the switch does not turn on the dark theme");
    await axe(page, "workspace with a project (dark)");
    await shot(page, "desktop-dark");
    w.check();
    await page.context().close();

    // The system's dark preference is followed.
    const dark = await newWatchedPage(browser, "dark", { colorScheme: "dark" });
    await dark.page.goto(server.origin + "/");
    if ((await dark.page.evaluate(() => document.documentElement.dataset.theme)) !== "dark") fail("the system's dark preference is not followed");
    dark.check();
    await dark.page.context().close();

    // A phone: one column, nothing wider than the screen.
    for (const scheme of ["light", "dark"]) {
      const phone = await newWatchedPage(browser, "phone " + scheme, { viewport: { width: 390, height: 844 }, colorScheme: scheme, isMobile: true, hasTouch: true });
      await phone.page.goto(server.origin + "/");
      await phone.page.locator('#project-list button[data-name="alpha"]').click();
      await phone.page.locator('#file-tree button[data-path="main.py"]').click();
      await phone.page.locator("#editor-host .cm-content").waitFor();
      const width = await phone.page.evaluate(() => document.documentElement.scrollWidth);
      if (width > 390) fail(`the page is ${width} px wide on a 390 px phone (${scheme})`);
      await axe(phone.page, `phone (${scheme})`);
      await shot(phone.page, "phone-" + scheme);
      await phone.page.screenshot({ path: path.join(shotDir, `phone-${scheme}-full.png`), fullPage: true });
      phone.check();
      await phone.page.context().close();
    }
  } catch (e) {
    e.message += "\n--- program output ---\n" + server.log.slice(-3000);
    throw e;
  } finally {
    await server.dispose();
  }
};

// The file list's actions: new file and folder, rename, upload (button and
// drop), delete with a question, records kept out of reach, a refused name;
// each change in the history. An open file is looked at with a bare 304
// while it is unchanged; a conflict marks what differs; a build's
// executable is downloaded from its link.
flows.files = async () => {
  const server = await new Server(exe, resourceDir).start();
  try {
    // A hand-made project: the file actions need no environment.
    const dir = server.projectDir("tidy");
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, "main.py"), "print('hello')\n");
    fs.writeFileSync(path.join(dir, "vintrel.json"), '{"total_cost": 0.0}');
    const w = await newWatchedPage(browser, "files");
    const { page } = w;
    // Answers for the page's questions, in order: text for a prompt, true or false for a confirm.
    const answers = [];
    const asked = [];
    page.removeAllListeners("dialog");
    page.on("dialog", async (d) => {
      asked.push(d.message());
      const answer = answers.shift();
      if (answer === false) await d.dismiss();
      else await d.accept(typeof answer === "string" ? answer : undefined);
    });
    const onDisk = (rel) => fs.existsSync(path.join(dir, rel));
    const entry = (rel) => page.locator(`#files-pane button.entry[data-path="${rel}"]`);
    await page.goto(server.origin + "/");
    await page.locator('#project-list button[data-name="tidy"]').click();
    await entry("main.py").waitFor();

    // A new file in a new folder: the folder opens to show it.
    answers.push("pkg/util.py");
    await page.click("#new-file");
    await entry("pkg/util.py").waitFor();
    if (!onDisk("pkg/util.py")) fail("the new file is not on disk");
    // Rename it; the tree follows.
    await entry("pkg/util.py").click();
    answers.push("pkg/helpers.py");
    await page.click("#rename-entry");
    await entry("pkg/helpers.py").waitFor();
    if (onDisk("pkg/util.py") || !onDisk("pkg/helpers.py")) fail("the rename did not move the file on disk");
    // A rename onto an existing file is refused and loses nothing.
    answers.push("main.py");
    w.expect(409, "/files/rename");
    await page.click("#rename-entry");
    await waitFor("the refusal", async () => /already exists/.test(await text(page, "#tree-status")));
    if (fs.readFileSync(path.join(dir, "main.py"), "utf8") !== "print('hello')\n") fail("main.py was overwritten");

    // Upload two files into the chosen file's folder with the button.
    const binary = Buffer.from([0, 1, 2, 250, 251, 252, 255, 10, 13]);
    await page.setInputFiles("#upload-input", [
      { name: "data.bin", mimeType: "application/octet-stream", buffer: binary },
      { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("notes\n") },
    ]);
    await entry("pkg/data.bin").waitFor();
    await entry("pkg/notes.txt").waitFor();
    if (!fs.readFileSync(path.join(dir, "pkg", "data.bin")).equals(binary)) fail("the uploaded bytes differ");
    // Dropped on the list's top: into the project folder; an existing file is replaced only when the user agrees.
    const drop = (name, body, selector) =>
      page.evaluate(
        ([name, body, selector]) => {
          const data = new DataTransfer();
          data.items.add(new File([body], name));
          const target = document.querySelector(selector);
          for (const type of ["dragenter", "dragover", "drop"])
            target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
        },
        [name, body, selector],
      );
    await drop("dropped.py", "print('dropped')\n", "#record-list");
    await entry("dropped.py").waitFor();
    answers.push(false);
    w.expect(409, "/files/upload");
    await drop("main.py", "print('replaced')\n", "#record-list");
    await waitFor("the question", async () => asked.some((q) => /main\.py already exists/.test(q)));
    await page.waitForTimeout(300);
    if (fs.readFileSync(path.join(dir, "main.py"), "utf8") !== "print('hello')\n") fail("main.py was replaced without asking");
    // Dropped on a folder: into it.
    await drop("inner.txt", "in the folder\n", '#file-tree button.entry.dir[data-path="pkg"]');
    await entry("pkg/inner.txt").waitFor();

    // A name the server refuses is said, and nothing is made.
    answers.push("../escape.py");
    w.expect(400, "/files/new");
    await entry("main.py").click();
    await page.click("#new-file");
    await waitFor("the refusal of ..", async () => /cannot hold \. or \.\./.test(await text(page, "#tree-status")));
    if (fs.existsSync(path.join(dir, "..", "escape.py"))) fail("a file was made outside the project");

    // The project's records cannot be renamed or deleted from here.
    await entry("vintrel.json").click();
    if (!(await disabled(page, "#rename-entry")) || !(await disabled(page, "#delete-entry"))) fail("a record can be renamed or deleted");
    await page.keyboard.press("Escape");

    await axe(page, "file actions (light)");
    await shot(page, "desktop-file-actions");
    await page.click("#theme-toggle");
    await axe(page, "file actions (dark)");
    await page.click("#theme-toggle");

    // Deleting asks first; main.py's question says what it is for.
    await entry("pkg").click();
    answers.push(true);
    await page.click("#delete-entry");
    await waitFor("pkg gone", async () => !onDisk("pkg") && (await entry("pkg").count()) === 0);
    if (!/with everything in it/.test(asked[asked.length - 1])) fail("the folder's question does not say its files go too: " + asked[asked.length - 1]);
    await entry("main.py").click();
    answers.push(false);
    await page.click("#delete-entry");
    await waitFor("the question", async () => /Run starts/.test(asked[asked.length - 1]));
    if (!onDisk("main.py")) fail("main.py was deleted although the user said no");

    // Each change is an entry of the history.
    await page.click("#refresh-history");
    for (const title of ["New file pkg/util.py", "Renamed pkg/util.py to pkg/helpers.py", "Uploaded pkg/data.bin", "Uploaded dropped.py", "Deleted pkg"])
      await page.locator("#history-list .kind", { hasText: title }).first().waitFor({ timeout: 10000 });

    // An open file unchanged on disk is answered with a bare 304; a change reaches the editor.
    const looks = [];
    page.on("response", (r) => {
      if (r.url().includes("/file?file=dropped.py")) looks.push(r.status());
    });
    await entry("dropped.py").click();
    await page.locator("#editor-host .cm-content").waitFor();
    await waitFor("two looks at the disk", async () => looks.filter((s) => s === 304).length >= 2, 15000);
    fs.writeFileSync(path.join(dir, "dropped.py"), "print('changed elsewhere')\n");
    await waitFor("the change in the editor", async () => (await editorText(page)).includes("changed elsewhere"), 10000);
    // With unsaved edits, the conflict view marks what differs.
    await page.click("#editor-host .cm-content");
    await page.keyboard.press("Control+End");
    await page.keyboard.type("# mine\n");
    fs.writeFileSync(path.join(dir, "dropped.py"), "print('changed elsewhere')\nprint('and again')\n");
    await page.locator("#conflict").waitFor({ state: "visible", timeout: 10000 });
    await page.locator("#disk-host .cm-changedLine, #disk-host .cm-deletedChunk").first().waitFor({ timeout: 5000 });
    await axeEverywhere(page, "conflict with its differences marked");
    await shot(page, "desktop-conflict-marked");
    await page.click("#conflict-take-disk");

    // A build's executable: its link downloads it, its folder is shown to copy.
    fs.mkdirSync(path.join(dir, "dist"));
    const program = Buffer.alloc(200000, 7);
    fs.writeFileSync(path.join(dir, "dist", "tidy"), program);
    await page.reload();
    const link = page.locator("#build-download");
    await link.waitFor({ state: "visible", timeout: 10000 });
    if (!(await text(page, "#build-folder")).endsWith(path.join("tidy", "dist"))) fail("the folder is not shown: " + (await text(page, "#build-folder")));
    const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
    if (download.suggestedFilename() !== "tidy") fail("the download is named " + download.suggestedFilename());
    if (!fs.readFileSync(await download.path()).equals(program)) fail("the downloaded executable differs");
    await axeEverywhere(page, "build result shown");
    w.check();
    await page.context().close();
  } catch (e) {
    e.message += "\n--- program output ---\n" + server.log.slice(-3000);
    throw e;
  } finally {
    await server.dispose();
  }
};

// Bringing in code: a folder and a zip become projects that run (the zip's
// without main.py, until the page makes one that starts the chosen file); a
// hostile zip is refused and leaves nothing; a starting point is made and runs.
flows.import = async () => {
  const server = await new Server(exe, resourceDir).start();
  const work = fs.mkdtempSync(path.join(require("node:os").tmpdir(), "vintrel-import-"));
  try {
    const w = await newWatchedPage(browser, "import");
    const { page } = w;
    await page.goto(server.origin + "/");
    await waitFor("the starting points", async () => (await page.locator("#new-project-starter option").count()) === 6);
    if ((await page.inputValue("#new-project-starter")) !== "blank") fail("the blank starter is not the default");
    // This flow has no provider key, so the first-start guide shows; the user
    // puts it away to give the files room at 1280x800.
    await page.locator("#guide-hide").click();

    // A folder, with an environment and caches that stay out.
    const folder = path.join(work, "greeter");
    fs.mkdirSync(path.join(folder, "lib", "__pycache__"), { recursive: true });
    fs.mkdirSync(path.join(folder, ".venv", "bin"), { recursive: true });
    fs.writeFileSync(path.join(folder, "main.py"), "from lib.words import hello\nprint(hello('folder'))\n");
    fs.writeFileSync(path.join(folder, "lib", "__init__.py"), "");
    fs.writeFileSync(path.join(folder, "lib", "words.py"), "def hello(s):\n    return 'hello from the ' + s\n");
    fs.writeFileSync(path.join(folder, "lib", "__pycache__", "words.cpython-311.pyc"), "junk");
    fs.writeFileSync(path.join(folder, ".venv", "bin", "python"), "junk");
    await page.click("#import-box summary");
    await shot(page, "import-choices");
    await page.setInputFiles("#import-folder", folder);
    await page.locator('#project-list button[data-name="greeter"]').waitFor({ timeout: 300000 });
    await waitFor("the imported folder to be selected", async () => (await text(page, "#project-title")) === "greeter");
    await waitFor("the import to finish", async () => /greeter imported/.test(await text(page, "#create-status")), 300000);
    if (fs.existsSync(path.join(server.projectDir("greeter"), "lib", "__pycache__"))) fail("__pycache__ was imported");
    await page.locator('#file-tree button[data-path="main.py"]').waitFor();
    await page.click("#run-project");
    await waitForOutput(page, "hello from the folder");
    await shot(page, "import-folder-ran");

    // A zip without main.py: the page offers to make one.
    const zipPath = path.join(work, "tool.zip");
    require("node:child_process").execFileSync("python3", ["-c", `
import zipfile, sys
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("tool/app/start.py", "from app_common import WHO\\nprint('started from the ' + WHO)\\n")
    z.writestr("tool/app/app_common.py", "WHO = 'zip'\\n")
`, zipPath]);
    await page.setInputFiles("#import-zip", zipPath);
    await waitFor("the imported zip to be selected", async () => (await text(page, "#project-title")) === "tool", 300000);
    await page.locator("#main-needed").waitFor({ state: "visible", timeout: 300000 });
    const offered = await page.locator("#main-target option").allTextContents();
    if (offered.join(",") !== "app/app_common.py,app/start.py") fail("the offered files are " + offered.join(", "));
    await page.selectOption("#main-target", "app/start.py");
    await axeEverywhere(page, "an imported project without main.py");
    await shot(page, "import-zip-main-needed");
    await page.click("#make-main");
    await page.locator("#main-needed").waitFor({ state: "hidden" });
    await page.locator('#file-tree button[data-path="main.py"]').waitFor();
    await waitFor("the zip's environment", async () => /tool imported/.test(await text(page, "#create-status")), 300000);
    await page.click("#run-project");
    await waitForOutput(page, "started from the zip");

    // A hostile zip: a link and a way out. Refused, nothing made.
    const hostile = path.join(work, "hostile.zip");
    require("node:child_process").execFileSync("python3", ["-c", `
import zipfile, sys
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("main.py", "print(1)\\n")
    link = zipfile.ZipInfo("secrets"); link.create_system = 3; link.external_attr = 0o120777 << 16
    z.writestr(link, "/etc/passwd")
    z.writestr("../escape.py", "x")
`, hostile]);
    w.expect(422, "/api/import");
    await page.setInputFiles("#import-zip", hostile);
    await waitFor("the refusal", async () => /not imported: .*link/.test(await text(page, "#create-status")));
    if (fs.existsSync(server.projectDir("hostile"))) fail("a refused zip left a project");
    await shot(page, "import-refused");

    // A starting point on the standard library, made and run.
    await page.selectOption("#new-project-starter", "data");
    if (!/CSV/.test(await text(page, "#starter-description"))) fail("the starting point is not described");
    await createProject(w, "sales");
    // Its data folder is listed closed; opened, it shows the sample file.
    await page.locator('#file-tree button[data-path="data"]').click();
    await page.locator('#file-tree button[data-path="data/sales.csv"]').waitFor();
    await page.click("#run-project");
    // The report's end is in the panel (its start may have scrolled above
    // the panel's rows), and the whole report is in the file it wrote.
    await waitForOutput(page, "Written to");
    const report = fs.readFileSync(path.join(server.projectDir("sales"), "summary.txt"), "utf8");
    if (!report.includes("units by region:")) fail("the data starter's report lacks its chart: " + report);
    await shot(page, "starter-data-ran");
    w.check();
    await page.context().close();
  } catch (e) {
    e.message += "\n--- program output ---\n" + server.log.slice(-3000);
    throw e;
  } finally {
    await server.dispose();
    fs.rmSync(work, { recursive: true, force: true });
  }
};

// A first start: the guide's three steps, from no usable provider (the
// header says so) through a model server found on this computer, tested and
// made active, a project, and a described program, to a streamed generation
// shown while it arrives, and the program running. Then a reply without
// files, which the page does not call a success.
flows.firststart = async () => {
  const server = await new Server(exe, resourceDir, { VINTREL_LOCAL_MODEL_PORTS: String(stub.server.address().port) }).start();
  try {
    const w = await newWatchedPage(browser, "firststart");
    const { page } = w;
    await page.goto(server.origin + "/");
    await page.locator("#guide").waitFor();
    if ((await page.getAttribute("#guide-step-model", "aria-current")) !== "step") fail("the guide does not start at its first step");
    await waitFor("the header's word on the missing key", async () => /No API key for openai-gpt5-mini/.test(await text(page, "#provider-key-warning")));
    await axeEverywhere(page, "first start with the guide");
    await shot(page, "firststart-guide");

    // Step 1: a model server on this computer (the stand-in), found, chosen, tested.
    await page.click("#guide-find-local");
    const found = page.locator(`#local-models li[data-port="${stub.server.address().port}"]`);
    await found.waitFor();
    if (!(await found.locator("option", { hasText: "stub-model" }).count())) fail("the found server does not list its model");
    await shot(page, "firststart-found");
    await found.getByRole("button", { name: /^Use the server/ }).click();
    if (!(await page.isChecked("#prov-stream"))) fail("a local server's provider does not stream");
    if ((await page.inputValue("#prov-base-url")) !== stub.baseUrl) fail("the base URL is not the found server's");
    await axe(page, "a found server in the provider form");
    await page.click("#save-provider");
    const id = `local-${stub.server.address().port}`;
    const row = page.locator(`#provider-rows tr[data-id="${id}"]`);
    await row.waitFor();
    await waitFor("the found server to be active", async () => (await text(page, "#active-provider")).includes(id));
    await row.getByRole("button", { name: `Test ${id}` }).click();
    await waitFor("the test to pass", async () => /answered in/.test(await row.locator(".test-result").textContent()));
    await page.click("#close-settings");
    await waitFor("step 1 marked done", async () => (await page.getAttribute("#guide-step-model", "data-done")) === "true");
    if (!(await page.locator("#provider-key-warning").isHidden())) fail("a local server is said to lack a key");

    // Step 2: a project.
    await page.click("#guide-create");
    if (!(await page.evaluate(() => document.activeElement?.id === "new-project-name"))) fail("the guide does not lead to the project name");
    await createProject(w, "first");
    await waitFor("step 2 marked done", async () => (await page.getAttribute("#guide-step-project", "data-done")) === "true");

    // Step 3: the program, described; the reply streams and is shown as it comes.
    await page.click("#guide-describe");
    if (!(await page.evaluate(() => document.activeElement?.id === "prompt"))) fail("the guide does not lead to the prompt");
    stub.streamTiming = { firstMs: 500, spreadMs: 1500, pieces: 10 };
    stub.push({ project_name: "first", files: { "main.py": 'print("hello from the guide")\n' }, requirements: [] });
    await page.fill("#prompt", "A program that greets me");
    await page.click("#generate");
    await waitFor("the wait for the first token", async () => /Waiting for the model's first token/.test(await text(page, "#generate-status")), 10000);
    await waitFor("the reply as it arrives", async () => /Receiving the reply… \d+ s · about \d+ tokens · writing main\.py · first token after 0\.\d s/.test(await text(page, "#generate-status")), 10000);
    await shot(page, "firststart-streaming");
    await waitFor("the generation to finish", async () => (await text(page, "#generate-status")).startsWith("✅ Generated"), 120000);
    const body = stub.bodies[stub.bodies.length - 1];
    if (body.stream !== true || !body.stream_options) fail("the generation did not ask for a stream with its usage");
    if (fs.readFileSync(path.join(server.projectDir("first"), "main.py"), "utf8") !== 'print("hello from the guide")\n') fail("main.py is not the reply's");
    await waitFor("the guide to step aside", () => page.locator("#guide").isHidden());
    await page.click("#run-project");
    await waitForOutput(page, "hello from the guide");
    await axe(page, "after the first generation");

    // A reply without files is said as such, and the prompt stays.
    stub.streamTiming = { firstMs: 0, spreadMs: 0, pieces: 4 };
    stub.push({ project_name: "first", files: {}, requirements: [] });
    await page.fill("#prompt", "Nothing, really");
    await page.click("#generate");
    await waitFor("the no-files outcome", async () => (await text(page, "#generate-status")).startsWith("⚠️ The model returned no files"), 120000);
    if ((await page.inputValue("#prompt")) !== "Nothing, really") fail("the prompt of a generation that wrote nothing was cleared");
    await shot(page, "firststart-no-files");
    w.check();
    await page.context().close();
  } catch (e) {
    e.message += "\n--- program output ---\n" + server.log.slice(-3000);
    throw e;
  } finally {
    stub.streamTiming = { firstMs: 0, spreadMs: 0, pieces: 8 };
    await server.dispose();
  }
};

async function main() {
  stub = new ChatStub();
  await stub.listen();
  browser = await launchBrowser();
  const names = only.length ? only : Object.keys(flows);
  let failed = 0;
  let passed = 0;
  for (const name of names) {
    const started = Date.now();
    try {
      if (!flows[name]) fail("no flow named " + name);
      await flows[name]();
      passed++;
      console.log(`flow ${name}: passed (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (e) {
      failed++;
      console.error(`flow ${name}: FAILED (${((Date.now() - started) / 1000).toFixed(1)} s)\n${e.stack || e.message}`);
    }
  }
  console.log(`axe-core: no violations on ${axeScreens.length} screens (${axeScreens.join("; ")})`);
  await browser.close();
  stub.close();
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
