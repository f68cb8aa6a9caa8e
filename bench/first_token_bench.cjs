// First-token benchmark: a streamed generation in headless Chromium against
// the stand-in model, whose first token is held back 500 ms and whose other
// pieces are spread over 3 s. Measured in the page, from the Generate click
// to the first token's progress being painted beside Generate; the figure
// is that time and what it adds beyond the 500 ms the model itself takes.
// Target: the added delay under 250 ms (median of the rounds).
//   node first_token_bench.cjs <vintrel executable> <resource dir> <node_modules>
"use strict";
const path = require("node:path");
const fs = require("node:fs");
const harness = path.join(__dirname, "..", "tests", "browser", "harness.cjs");
const { waitFor, Server, launchBrowser, newWatchedPage } = require(harness);
const { ChatStub } = require(path.join(__dirname, "..", "tests", "browser", "chat_stub.cjs"));

const [exe, resourceDir] = process.argv.slice(2);
const ROUNDS = 5;
const HELD_BACK_MS = 500;
const TARGET_ADDED_MS = 250;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const stub = new ChatStub();
  await stub.listen();
  stub.streamTiming = { firstMs: HELD_BACK_MS, spreadMs: 3000, pieces: 30 };
  const server = new Server(exe, resourceDir);
  fs.mkdirSync(path.join(server.base, "config"), { recursive: true });
  fs.writeFileSync(
    path.join(server.base, "config", "providers.yaml"),
    `stub:\n  name: Stand-in\n  base_url: ${stub.baseUrl}\n  model: stub-model\n  cost_input: 0\n  cost_output: 0\n  stream: true\n`,
  );
  // A project with an environment that costs nothing to make: its
  // interpreter is the system's.
  const project = path.join(server.base, "projects", "bench");
  fs.mkdirSync(path.join(project, ".venv", "bin"), { recursive: true });
  fs.writeFileSync(path.join(project, "main.py"), "print(1)\n");
  fs.symlinkSync("/usr/bin/python3", path.join(project, ".venv", "bin", "python"));
  await server.start();
  const browser = await launchBrowser();
  try {
    const w = await newWatchedPage(browser, "bench");
    const { page } = w;
    await page.goto(server.origin + "/");
    await page.locator('#project-list button[data-name="bench"]').click();
    await waitFor("the project", async () => ((await page.textContent("#project-title")) || "") === "bench");
    const totals = [];
    for (let round = 0; round < ROUNDS; round++) {
      stub.push({ project_name: "bench", files: { "main.py": `print(${round})\n` + "#".repeat(3000) + "\n" }, requirements: [] });
      await page.fill("#prompt", `round ${round}`);
      // The page notes the click and the first paint of a token's progress.
      await page.evaluate(() => {
        const status = document.getElementById("generate-status");
        window.__firstToken = 0;
        new MutationObserver((_, observer) => {
          if (!window.__firstToken && /Receiving the reply/.test(status.textContent)) {
            requestAnimationFrame(() => (window.__firstToken = performance.now()));
            observer.disconnect();
          }
        }).observe(status, { childList: true, characterData: true, subtree: true });
        document.getElementById("generate").addEventListener("click", () => (window.__clicked = performance.now()), { once: true });
      });
      await page.click("#generate");
      await waitFor("the first token", () => page.evaluate(() => window.__firstToken > 0), 20000);
      totals.push(await page.evaluate(() => window.__firstToken - window.__clicked));
      await waitFor("the generation", async () => /^(✅|⚠️|❌)/.test((await page.textContent("#generate-status")) || ""), 120000);
    }
    const total = median(totals);
    const added = total - HELD_BACK_MS;
    console.log(`first token held back ${HELD_BACK_MS} ms, the rest over 3 s; ${ROUNDS} rounds`);
    console.log(`Generate to the first visible token: ${totals.map((t) => t.toFixed(0)).join(", ")} ms (median ${total.toFixed(0)} ms)`);
    console.log(`added beyond the model's ${HELD_BACK_MS} ms: ${added.toFixed(0)} ms (target < ${TARGET_ADDED_MS} ms)`);
    w.check();
    process.exitCode = added < TARGET_ADDED_MS ? 0 : 1;
  } finally {
    await browser.close();
    await server.dispose();
    stub.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
