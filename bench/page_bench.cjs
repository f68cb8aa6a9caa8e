// Page benchmark: 200,000 short lines from a project's program to the page in
// headless Chromium, timed from the Run click (the program's start) to the
// last line painted in the output panel, against the same program writing to
// a pipe that is read and thrown away. Also reports the longest main-thread
// task while the lines arrive (PerformanceObserver, "longtask"). The page runs
// the program with its terminal (input and output as printed), as it always
// does. Targets: ratio < 2, no task over 50 ms.
//   node page_bench.cjs <vintrel executable> <resource dir> <node_modules>
"use strict";
const path = require("node:path");
const fs = require("node:fs");
const { spawn } = require("node:child_process");
const harness = path.join(__dirname, "..", "tests", "browser", "harness.cjs");
const { fail, waitFor, Server, launchBrowser, newWatchedPage } = require(harness);

const [exe, resourceDir] = process.argv.slice(2);
const LINES = 200000;
const ROUNDS = 3;
const PROGRAM = `import sys\nw = sys.stdout.write\nfor i in range(${LINES}):\n    w(f"line {i}\\n")\nw("END-OF-FLOOD\\n")\n`;

function runToPipe(python, cwd) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(python, ["main.py"], { cwd, stdio: ["ignore", "pipe", "pipe"] });
    child.stdout.on("data", () => {});
    child.stderr.on("data", () => {});
    child.on("error", reject);
    child.on("close", (code) => {
      if (code !== 0) reject(new Error("baseline program failed: " + code));
      else resolve(Number(process.hrtime.bigint() - started) / 1e6);
    });
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const server = await new Server(exe, resourceDir).start();
  const browser = await launchBrowser();
  try {
    const w = await newWatchedPage(browser, "bench");
    const { page } = w;
    await page.addInitScript(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
      }).observe({ type: "longtask", buffered: true });
    });
    await page.goto(server.origin + "/");
    await page.fill("#new-project-name", "bench");
    await page.click("#create-project");
    await page.locator('#project-list button[data-name="bench"]').waitFor({ timeout: 120000 });
    await waitFor("the project", async () => ((await page.textContent("#project-title")) || "") === "bench");
    const dir = server.projectDir("bench");
    fs.writeFileSync(path.join(dir, "main.py"), PROGRAM);
    const python = path.join(dir, ".venv", "bin", "python");

    const ratios = [];
    const pageTimes = [];
    const baseTimes = [];
    let longest = 0;
    for (let round = 0; round < ROUNDS; round++) {
      // Baseline and page runs alternate so machine load falls on both.
      const base = await runToPipe(python, dir);
      await page.click("#clear-output");
      await waitFor("Run enabled", async () => !(await page.isDisabled("#run-project")));
      const result = await page.evaluate(() => new Promise((resolve) => {
        const rows = document.querySelector("#terminal .xterm-rows");
        const started = performance.now();
        document.getElementById("run-project").click();
        const check = () => {
          if (rows.textContent.includes("END-OF-FLOOD")) {
            const painted = performance.now();
            const tasks = window.__longTasks.filter((t) => t.start + t.duration >= started && t.start <= painted);
            resolve({ ms: painted - started, longest: Math.max(0, ...tasks.map((t) => t.duration)) });
          } else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }));
      await waitFor("the run to end", async () => !(await page.isDisabled("#run-project")), 60000);
      pageTimes.push(result.ms);
      baseTimes.push(base);
      ratios.push(result.ms / base);
      longest = Math.max(longest, result.longest);
      console.log(`round ${round + 1}: page ${result.ms.toFixed(0)} ms, program alone ${base.toFixed(0)} ms, ratio ${(result.ms / base).toFixed(2)}, longest task ${result.longest.toFixed(0)} ms`);
    }
    w.check();
    const ratio = median(ratios);
    console.log(`page_output: ${LINES} lines, median page ${median(pageTimes).toFixed(0)} ms vs program alone ${median(baseTimes).toFixed(0)} ms: ratio ${ratio.toFixed(2)} (target < 2); longest main-thread task ${longest.toFixed(0)} ms (target <= 50)`);
    if (ratio >= 2 || longest > 50) {
      console.log("page_output: missed its target");
      process.exitCode = 1;
    }
  } finally {
    await browser.close();
    await server.dispose();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
