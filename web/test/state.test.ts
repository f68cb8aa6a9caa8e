// The page's state and the controls, banner and outcomes derived from it.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import type { Status } from "../src/api";
import type { Command, CommandEnd } from "../src/channel";
import {
  activeProviderText,
  applyStatus,
  bannerFor,
  busyElsewhere,
  cancelAction,
  createState,
  deriveControls,
  endText,
  generationOutcome,
  missingKeyText,
  projectNameProblem,
  runOutcome,
  shouldAttach,
  workElsewhereLabel,
  STOPPED,
  type Controls,
  type PageState,
} from "../src/state";

const P = "demo";
const stream = {} as Command; // the state only keeps it; nothing is called on it

// A state with the shown project P and the given sets holding P.
function stateWith(parts: {
  current?: string | null;
  streaming?: boolean;
  serverRunning?: boolean;
  generating?: boolean;
  serverGenerating?: boolean;
  serverFixLoops?: boolean;
  building?: boolean;
  checking?: boolean;
  creating?: boolean;
}): PageState {
  const s = createState();
  s.current = parts.current === undefined ? P : parts.current;
  if (parts.streaming) s.streams.set(P, stream);
  if (parts.serverRunning) s.serverRunning.set(P, "2026-01-01T10:00:00");
  if (parts.generating) s.generating.add(P);
  if (parts.serverGenerating) s.serverGenerating.add(P);
  if (parts.serverFixLoops) s.serverFixLoops.add(P);
  if (parts.building) s.building.add(P);
  if (parts.checking) s.checking.add(P);
  s.creating = parts.creating ?? false;
  return s;
}
const none = { fixLoopRunning: () => false, restoring: () => false };
const fixing = { fixLoopRunning: (p: string) => p === P, restoring: () => false };
const restoring = { fixLoopRunning: () => false, restoring: (p: string) => p === P };

describe("controls", () => {
  // Every control for the shown project, as [run, stop, build, generate, cancel shown, history blocked, running].
  type Row = [string, PageState, typeof none, [boolean, boolean, boolean, boolean, boolean, boolean, boolean]];
  const T = true;
  const F = false;
  const rows: Row[] = [
    ["idle project", stateWith({}), none, [T, F, T, T, F, F, F]],
    ["running, streamed here", stateWith({ streaming: T }), none, [F, T, T, T, F, F, T]],
    ["running, known from the server only", stateWith({ serverRunning: T }), none, [F, T, T, T, F, F, T]],
    ["generating here", stateWith({ generating: T }), none, [T, F, T, F, T, T, F]],
    ["generating here, also listed by the server", stateWith({ generating: T, serverGenerating: T }), none, [T, F, T, F, T, T, F]],
    ["generating elsewhere", stateWith({ serverGenerating: T }), none, [T, F, T, F, T, T, F]],
    ["checking before sending", stateWith({ checking: T }), none, [T, F, T, F, F, F, F]],
    ["fix loop of this page", stateWith({}), fixing, [F, F, F, F, T, T, F]],
    ["fix loop elsewhere", stateWith({ serverFixLoops: T }), none, [F, F, F, F, T, T, F]],
    ["fix loop elsewhere running the program", stateWith({ serverFixLoops: T, serverRunning: T }), none, [F, T, F, F, T, T, T]],
    ["restoring from the history", stateWith({}), restoring, [F, F, F, F, F, F, F]],
    ["building", stateWith({ building: T }), none, [F, F, F, F, F, F, F]],
    ["building while running", stateWith({ building: T, streaming: T }), none, [F, T, F, F, F, F, T]],
  ];
  for (const [name, state, holds, [run, stop, build, generate, cancel, blocked, running]] of rows) {
    test(name, () => {
      const c = deriveControls(state, holds);
      assert.deepEqual(
        {
          run: !c.runDisabled,
          stop: !c.stopDisabled,
          build: !c.buildDisabled,
          generate: !c.generateDisabled,
          cancel: !c.cancelHidden,
          blocked: c.historyBlocked,
          running: c.running,
        },
        { run, stop, build, generate, cancel, blocked, running },
      );
    });
  }

  test("no project shown: every project control is off, whatever other projects do", () => {
    const s = stateWith({ current: null, streaming: true, generating: true, building: true });
    const c: Controls = deriveControls(s, fixing);
    assert.deepEqual(c, {
      runDisabled: true,
      stopDisabled: true,
      buildDisabled: true,
      generateDisabled: true,
      cancelHidden: true,
      historyBlocked: false,
      createDisabled: false,
      running: false,
    });
  });

  test("another project's work does not touch the shown project's controls", () => {
    const s = stateWith({});
    for (const set of [s.generating, s.serverGenerating, s.serverFixLoops, s.building, s.checking]) set.add("other");
    s.streams.set("other", stream);
    assert.deepEqual(deriveControls(s, none), deriveControls(stateWith({}), none));
  });

  test("Create is off only while a project is being created", () => {
    assert.equal(deriveControls(stateWith({ creating: true }), none).createDisabled, true);
    assert.equal(deriveControls(stateWith({ current: null, creating: false }), none).createDisabled, false);
  });
});

describe("work elsewhere", () => {
  test("busy elsewhere only when the server lists it and this page runs none of it", () => {
    const cases: [PageState, typeof none, boolean][] = [
      [stateWith({ serverGenerating: true }), none, true],
      [stateWith({ serverFixLoops: true }), none, true],
      [stateWith({ serverGenerating: true, generating: true }), none, false],
      [stateWith({ serverFixLoops: true }), fixing, false],
      [stateWith({ generating: true }), none, false],
    ];
    for (const [s, holds, expected] of cases) assert.equal(busyElsewhere(s, P, holds.fixLoopRunning), expected);
  });

  test("the label beside the prompt names a fix loop or a generation", () => {
    assert.equal(workElsewhereLabel(stateWith({ serverFixLoops: true, serverGenerating: true }), none.fixLoopRunning), "Fix loop running");
    assert.equal(workElsewhereLabel(stateWith({ serverGenerating: true }), none.fixLoopRunning), "Generating");
    assert.equal(workElsewhereLabel(stateWith({ serverGenerating: true, generating: true }), none.fixLoopRunning), null);
    assert.equal(workElsewhereLabel(stateWith({ current: null }), none.fixLoopRunning), null);
  });

  test("Cancel cancels this page's own work, else the elsewhere loop's current phase", () => {
    assert.equal(cancelAction(stateWith({ generating: true }), P, none.fixLoopRunning), "own");
    assert.equal(cancelAction(stateWith({ serverFixLoops: true }), P, fixing.fixLoopRunning), "own");
    assert.equal(cancelAction(stateWith({ serverFixLoops: true }), P, none.fixLoopRunning), "generate");
    assert.equal(cancelAction(stateWith({ serverFixLoops: true, serverGenerating: true, serverRunning: true }), P, none.fixLoopRunning), "generate");
    assert.equal(cancelAction(stateWith({ serverFixLoops: true, serverRunning: true }), P, none.fixLoopRunning), "run");
  });

  test("a program running on the server is attached to unless this page streams it already", () => {
    assert.equal(shouldAttach(stateWith({ serverRunning: true }), P, none.fixLoopRunning), true);
    assert.equal(shouldAttach(stateWith({ serverRunning: true, streaming: true }), P, none.fixLoopRunning), false);
    assert.equal(shouldAttach(stateWith({ serverRunning: true }), P, fixing.fixLoopRunning), false);
    assert.equal(shouldAttach(stateWith({}), P, none.fixLoopRunning), false);
    assert.equal(shouldAttach(stateWith({ serverRunning: true }), null, none.fixLoopRunning), false);
  });
});

describe("status route", () => {
  const status = (parts: Partial<Status>): Status => ({
    version: "1",
    active_provider: null,
    active_model: null,
    running: [],
    generating: [],
    fix_loops: [],
    ...parts,
  });

  test("the server's lists replace what the page knew", () => {
    const s = stateWith({ serverRunning: true, serverGenerating: true });
    applyStatus(s, status({ running: [{ project: "b", started: "t" }], fix_loops: ["c"] }), none.fixLoopRunning);
    assert.deepEqual([...s.serverRunning], [["b", "t"]]);
    assert.deepEqual([...s.serverGenerating], []);
    assert.deepEqual([...s.serverFixLoops], ["c"]);
  });

  test("work elsewhere that is no longer listed has ended, named by what it was", () => {
    const s = createState();
    s.serverGenerating = new Set(["gen", "still", "mine", "loop"]);
    s.serverFixLoops = new Set(["loop"]);
    s.generating.add("mine"); // this page's own: it ends on its own connection
    const change = applyStatus(s, status({ generating: ["still"] }), none.fixLoopRunning);
    assert.deepEqual(change.ended, [
      { project: "gen", text: "Generation ended" },
      { project: "loop", text: "Fix loop ended" },
    ]);
    assert.equal(change.poll, true, "'still' is still generating");
  });

  test("polling goes on while the server lists work, and not after a shutdown", () => {
    assert.equal(applyStatus(createState(), status({}), none.fixLoopRunning).poll, false);
    assert.equal(applyStatus(createState(), status({ running: [{ project: P, started: "" }] }), none.fixLoopRunning).poll, false);
    assert.equal(applyStatus(createState(), status({ fix_loops: [P] }), none.fixLoopRunning).poll, true);
    const down = createState();
    down.shutDown = true;
    assert.equal(applyStatus(down, status({ generating: [P] }), none.fixLoopRunning).poll, false);
  });
});

describe("outcomes", () => {
  const marker: CommandEnd = { kind: "marker", marker: "DONE_GENERATION" };
  const lost: CommandEnd = { kind: "lost" };
  const failed: CommandEnd = { kind: "failed", line: "❌ BACKEND ERROR: boom" };

  test("the text for a command that ended without success", () => {
    const cases: [CommandEnd, string, string][] = [
      [failed, "ignored", "❌ BACKEND ERROR: boom"],
      [{ kind: "last", line: "❌ Build Failed." }, "", "❌ Build Failed."],
      [lost, "❌ earlier", "❌ The connection to Vintrel was lost."],
      [marker, "❌ Budget reached", "❌ Budget reached"],
      [marker, "", "❌ Failed"],
    ];
    for (const [end, lastError, expected] of cases) assert.equal(endText(end, lastError), expected);
  });

  test("a generation succeeds only with its marker, no error and files written", () => {
    const noFiles = "⚠️ The model returned no files (finish_reason: stop)";
    const cases: [CommandEnd, string, string, { text: string; kind: string; done: boolean }][] = [
      [marker, "", "", { text: "✅ Generated", kind: "ok", done: true }],
      [marker, "", noFiles, { text: noFiles, kind: "error", done: false }],
      [marker, "🛑 Generation cancelled.", "", { text: "🛑 Generation cancelled.", kind: "error", done: false }],
      [marker, "❌ Budget", noFiles, { text: "❌ Budget", kind: "error", done: false }],
      [lost, "", "", { text: "❌ The connection to Vintrel was lost.", kind: "error", done: false }],
      [failed, "", "", { text: "❌ BACKEND ERROR: boom", kind: "error", done: false }],
    ];
    for (const [end, lastError, nf, expected] of cases) assert.deepEqual(generationOutcome(end, lastError, nf), expected);
  });

  test("a run's end: its exit line, a stop asked for, or a lost connection; a failed run offers a fix", () => {
    const stopped: CommandEnd = { kind: "marker", marker: "PROCESS_STOPPED" };
    const bad = "⏹️ Process exited with code 1";
    const ok = "⏹️ Process exited with code 0";
    const cases: [CommandEnd, string, boolean, { text: string; kind: string; offerFix: boolean }][] = [
      [stopped, ok, false, { text: ok, kind: "ok", offerFix: false }],
      [stopped, bad, false, { text: bad, kind: "error", offerFix: true }],
      [stopped, bad, true, { text: bad, kind: "error", offerFix: false }], // a fix loop elsewhere fixes it
      [stopped, "❌ Error: main.py not found.", false, { text: "❌ Error: main.py not found.", kind: "error", offerFix: false }],
      [stopped, STOPPED, false, { text: STOPPED, kind: "", offerFix: false }],
      [stopped, "", false, { text: "Not running", kind: "", offerFix: false }],
      [lost, bad, false, { text: "❌ The connection to Vintrel was lost.", kind: "error", offerFix: false }],
    ];
    for (const [end, exit, elsewhere, expected] of cases) assert.deepEqual(runOutcome(end, exit, elsewhere), expected);
  });
});

describe("banner and header", () => {
  test("the connection banner for each event, and none after a shutdown asked for here", () => {
    assert.deepEqual(bannerFor("lost", false, "h:1"), { text: "⚠️ Connection to Vintrel lost. Reconnecting…", kind: "error" });
    assert.deepEqual(bannerFor("back", false, "h:1"), { text: "✅ Reconnected.", kind: "ok" });
    const gone = bannerFor("gone", false, "127.0.0.1:8123");
    assert.equal(gone?.kind, "error");
    assert.match(gone?.text ?? "", /no longer answers at 127\.0\.0\.1:8123:/);
    assert.equal(bannerFor("lost", true, "h:1"), null);
    assert.equal(bannerFor("gone", true, "h:1"), null);
    assert.deepEqual(bannerFor("back", true, "h:1"), { text: "✅ Reconnected.", kind: "ok" });
  });

  test("the active provider's line", () => {
    assert.equal(activeProviderText("acme", "m-1"), "Active: acme (m-1)");
    assert.equal(activeProviderText("acme", null), "Active: acme (no model)");
    assert.equal(activeProviderText(null, "m-1"), "No active provider");
  });

  test("a missing key is reported for an active remote provider only", () => {
    const setup = { guide: false, providers_with_key: [], local_provider_tested: null };
    const cases: [string | null, boolean, boolean, string][] = [
      ["acme", false, false, "⚠️ No API key for acme: add one in Settings."],
      ["acme", true, false, ""],
      ["local", false, true, ""],
      [null, false, false, ""],
    ];
    for (const [active_provider, active_has_key, active_is_local, expected] of cases)
      assert.equal(missingKeyText({ ...setup, active_provider, active_has_key, active_is_local }), expected);
  });

  test("project names the server would refuse as a path", () => {
    for (const bad of [".", "..", "a/b", "a\\b", "c:", ":"]) assert.notEqual(projectNameProblem(bad), null, bad);
    for (const good of ["demo", "my app", "a.b", "...", "ünï"]) assert.equal(projectNameProblem(good), null, good);
  });
});
