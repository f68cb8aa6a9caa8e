// Page load benchmark: from navigation to "interactive" (the project list
// and the active provider shown) in headless Chromium with an empty cache,
// for this build and for a baseline build (another executable and resource
// folder, e.g. the main branch's), alternating so machine load falls on
// both. Reports the median of the rounds for each, their ratio, and the
// longest main-thread task before interactive ("longtask").
//   node page_load_bench.cjs <exe> <resource dir> <baseline exe> <baseline resource dir> [rounds]
"use strict";
const path = require("node:path");
const fs = require("node:fs");
const harness = path.join(__dirname, "..", "tests", "browser", "harness.cjs");
const { Server, launchBrowser } = require(harness);

const [exe, resources, baseExe, baseResources, roundsArg] = process.argv.slice(2);
if (!baseResources) {
  console.error("usage: node page_load_bench.cjs <exe> <resource dir> <baseline exe> <baseline resource dir> [rounds]");
  process.exit(2);
}
const ROUNDS = Number(roundsArg || 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Ten small projects, as a user's list might hold.
function seed(server) {
  for (let i = 0; i < 10; i++) {
    const dir = server.projectDir(`project ${i}`);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, "main.py"), "print('hello')\n");
    fs.writeFileSync(path.join(dir, "vintrel.json"), JSON.stringify({ total_cost: i / 100 }));
  }
}

// Marks the moment the first screen is usable, and collects long tasks.
function probe() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: "longtask", buffered: true });
  const ready = () =>
    document.querySelectorAll("#project-list button[data-name]").length >= 10 &&
    /\S/.test(document.getElementById("active-provider")?.textContent ?? "");
  const watch = new MutationObserver(() => {
    if (window.__interactive === undefined && ready()) {
      window.__interactive = performance.now();
      watch.disconnect();
    }
  });
  document.addEventListener("DOMContentLoaded", () => watch.observe(document.body, { subtree: true, childList: true, characterData: true }));
}

async function measure(browser, server) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await context.newPage();
    await page.addInitScript(probe);
    await page.goto(server.origin + "/");
    await page.waitForFunction(() => window.__interactive !== undefined, null, { timeout: 30000 });
    return page.evaluate(() => ({
      ms: window.__interactive,
      longest: Math.max(0, ...window.__longTasks.filter((t) => t.start < window.__interactive).map((t) => t.duration)),
      script: performance
        .getEntriesByType("resource")
        .filter((r) => r.name.endsWith(".js"))
        .reduce((n, r) => n + r.transferSize, 0),
    }));
  } finally {
    await context.close();
  }
}

async function main() {
  const ours = await new Server(exe, resources).start();
  const base = await new Server(baseExe, baseResources).start();
  const browser = await launchBrowser();
  try {
    seed(ours);
    seed(base);
    // One load each first, so both programs and the browser are warm.
    await measure(browser, ours);
    await measure(browser, base);
    const results = { ours: [], base: [] };
    for (let round = 0; round < ROUNDS; round++) {
      results.ours.push(await measure(browser, ours));
      results.base.push(await measure(browser, base));
    }
    for (const [name, rs] of Object.entries(results))
      console.log(
        `${name}: interactive ${rs.map((r) => r.ms.toFixed(0)).join(", ")} ms (median ${median(rs.map((r) => r.ms)).toFixed(0)}), ` +
          `longest task before it ${Math.max(...rs.map((r) => r.longest)).toFixed(0)} ms, script sent ${rs[0].script} bytes`,
      );
    const ratio = median(results.base.map((r) => r.ms)) / median(results.ours.map((r) => r.ms));
    console.log(`load to interactive: ${ratio.toFixed(2)}x as fast as the baseline (target at least 2x)`);
  } finally {
    await browser.close();
    await ours.dispose();
    await base.dispose();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
