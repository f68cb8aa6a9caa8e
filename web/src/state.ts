// The page's state and what the controls show for it. Nothing here touches
// the DOM: the functions take the state (and what other parts of the page
// hold, passed in) and return what the views then write, so each decision can
// be checked without a browser.
import type { ProjectEntry, SetupState, Status } from "./api";
import type { Command, CommandEnd } from "./channel";
import { classify } from "./messages";

export interface PageState {
  projects: ProjectEntry[];
  current: string | null;
  serverRunning: Map<string, string | null>; // project -> local start time, from the status route
  streams: Map<string, Command>; // run or attach connections of this page
  generating: Set<string>;
  // From the status route: projects waiting on the model, and those running
  // a fix loop, whoever started them (another page, or this page before a reload).
  serverGenerating: Set<string>;
  serverFixLoops: Set<string>;
  building: Set<string>;
  // Between a click on Generate and the command being sent: the preview is
  // asked once more and the user may be asked to save first.
  checking: Set<string>;
  creating: boolean;
  shutDown: boolean;
  stopping: Set<string>; // Stop was pressed here for the project's running program
}

export function createState(): PageState {
  return {
    projects: [],
    current: null,
    serverRunning: new Map(),
    streams: new Map(),
    generating: new Set(),
    serverGenerating: new Set(),
    serverFixLoops: new Set(),
    building: new Set(),
    checking: new Set(),
    creating: false,
    shutDown: false,
    stopping: new Set(),
  };
}

// What other parts of the page hold that the controls depend on: a fix loop
// this page runs, and a restore from the history.
export interface Holds {
  fixLoopRunning: (project: string) => boolean;
  restoring: (project: string) => boolean;
}

export const isRunning = (state: PageState, project: string): boolean =>
  state.streams.has(project) || state.serverRunning.has(project);

// A generation or fix loop this page did not start (or started before a
// reload): the page follows it only through the status route.
export const busyElsewhere = (state: PageState, project: string, fixLoopRunning: (project: string) => boolean): boolean =>
  (state.serverGenerating.has(project) || state.serverFixLoops.has(project)) &&
  !state.generating.has(project) &&
  !fixLoopRunning(project);

export interface Controls {
  runDisabled: boolean;
  stopDisabled: boolean;
  buildDisabled: boolean;
  generateDisabled: boolean;
  cancelHidden: boolean;
  historyBlocked: boolean; // restores are refused while the model writes the files
  createDisabled: boolean;
  running: boolean; // the shown project's program runs
}

export function deriveControls(state: PageState, holds: Holds): Controls {
  const p = state.current;
  const running = p !== null && isRunning(state, p);
  // A fix loop or a restore of the project holds its files: no run, generation or build meanwhile.
  const held = p !== null && (holds.fixLoopRunning(p) || state.serverFixLoops.has(p) || holds.restoring(p));
  const generating =
    p !== null && (state.generating.has(p) || holds.fixLoopRunning(p) || busyElsewhere(state, p, holds.fixLoopRunning));
  // While a build packs the project's files, nothing else changes or runs them.
  const building = p !== null && state.building.has(p);
  return {
    runDisabled: p === null || running || held || building,
    stopDisabled: p === null || !running,
    buildDisabled: p === null || building || held,
    generateDisabled:
      p === null || state.generating.has(p) || state.checking.has(p) || state.serverGenerating.has(p) || held || building,
    cancelHidden: !generating,
    historyBlocked: generating,
    createDisabled: state.creating,
    running,
  };
}

// The label beside the prompt for a generation or fix loop started elsewhere
// for the shown project; null when there is none.
export function workElsewhereLabel(state: PageState, fixLoopRunning: (project: string) => boolean): string | null {
  const p = state.current;
  if (!p || !busyElsewhere(state, p, fixLoopRunning)) return null;
  return state.serverFixLoops.has(p) ? "Fix loop running" : "Generating";
}

// A program that runs on the server and that this page does not stream yet
// (a fix loop of this page streams its own runs).
export const shouldAttach = (state: PageState, project: string | null, fixLoopRunning: (project: string) => boolean): boolean =>
  project !== null && state.serverRunning.has(project) && !state.streams.has(project) && !fixLoopRunning(project);

// What Cancel does for the shown project: cancel this page's own generation
// or fix loop, or one running elsewhere in its model request ("generate") or
// while it runs the program ("run").
export function cancelAction(
  state: PageState,
  project: string,
  fixLoopRunning: (project: string) => boolean,
): "own" | "generate" | "run" {
  if (!busyElsewhere(state, project, fixLoopRunning)) return "own";
  return state.serverGenerating.has(project) || !state.serverRunning.has(project) ? "generate" : "run";
}

export interface StatusChange {
  // Work elsewhere that has ended since the last read, with the words for it.
  ended: { project: string; text: string }[];
  // The server still reports work this page does not follow: read again soon.
  poll: boolean;
}

// Takes the status route's answer into the state.
export function applyStatus(
  state: PageState,
  status: Status,
  fixLoopRunning: (project: string) => boolean,
): StatusChange {
  state.serverRunning = new Map(status.running.map((r) => [r.project, r.started]));
  const wasElsewhere = [...new Set([...state.serverGenerating, ...state.serverFixLoops])].filter((p) =>
    busyElsewhere(state, p, fixLoopRunning),
  );
  const wasFixing = new Set(state.serverFixLoops);
  state.serverGenerating = new Set(status.generating);
  state.serverFixLoops = new Set(status.fix_loops);
  const ended = wasElsewhere
    .filter((p) => !busyElsewhere(state, p, fixLoopRunning))
    .map((project) => ({ project, text: wasFixing.has(project) ? "Fix loop ended" : "Generation ended" }));
  const poll = (state.serverGenerating.size > 0 || state.serverFixLoops.size > 0) && !state.shutDown;
  return { ended, poll };
}

// ------------------------------------------------------------------ what a command's end shows

export type Outcome = { text: string; kind: "ok" | "error" | "" };

// The text shown beside a control when its command ended without success.
export function endText(end: CommandEnd, lastError: string): string {
  if (end.kind === "failed" || end.kind === "last") return end.line;
  if (end.kind === "lost") return "❌ The connection to Vintrel was lost.";
  return lastError || "❌ Failed";
}

// The server's line for a reply that held no files (the generation ends as
// usual, so the page must not call it a success).
export const NO_FILES_WARNING = "⚠️ The model returned no files";

// A generation's end: success only with its marker, no error line and files written.
export function generationOutcome(end: CommandEnd, lastError: string, noFiles: string): Outcome & { done: boolean } {
  if (end.kind === "marker" && !lastError && noFiles) return { text: noFiles, kind: "error", done: false };
  if (end.kind === "marker" && !lastError) return { text: "✅ Generated", kind: "ok", done: true };
  return { text: end.kind === "marker" ? lastError : endText(end, lastError), kind: "error", done: false };
}

// What the run ends with after Stop was pressed, instead of its signal's exit code.
export const STOPPED = "⏹️ Stopped.";

// A run's or attach's end, from its last exit or error line. `offerFix`: the
// run failed and no fix loop elsewhere deals with it already.
export function runOutcome(end: CommandEnd, exit: string, fixLoopElsewhere: boolean): Outcome & { offerFix: boolean } {
  if (end.kind !== "marker") return { text: endText(end, ""), kind: "error", offerFix: false };
  const level = classify(exit);
  const offerFix = level === "exit-bad" && !fixLoopElsewhere;
  if (exit === STOPPED) return { text: STOPPED, kind: "", offerFix };
  if (exit) return { text: exit, kind: level === "exit-bad" || level === "error" ? "error" : "ok", offerFix };
  return { text: "Not running", kind: "", offerFix };
}

// ------------------------------------------------------------------ banner and header

export type BannerEvent = "lost" | "back" | "gone";
export interface Banner {
  text: string;
  kind: "error" | "ok";
}

// What the connection banner shows; null: leave it as it is (after a
// shutdown asked for here, losing the server is expected).
export function bannerFor(event: BannerEvent, shutDown: boolean, host: string): Banner | null {
  if (event === "back") return { text: "✅ Reconnected.", kind: "ok" };
  if (shutDown) return null;
  if (event === "lost") return { text: "⚠️ Connection to Vintrel lost. Reconnecting…", kind: "error" };
  return {
    text:
      `⚠️ Vintrel no longer answers at ${host}: it has stopped, or started again at another address. ` +
      "Its console shows the address (“🧰 Vintrel … starting at http://127.0.0.1:PORT”); open that, " +
      "or start Vintrel again. This tab keeps trying this address.",
    kind: "error",
  };
}

export function activeProviderText(provider: string | null, model: string | null): string {
  return provider ? `Active: ${provider} (${model ?? "no model"})` : "No active provider";
}

// The header's word on an active provider without a key; "" when none is
// needed (a model server on this computer needs no key).
export function missingKeyText(setup: SetupState): string {
  const missing = setup.active_provider !== null && !setup.active_has_key && !setup.active_is_local;
  return missing ? `⚠️ No API key for ${setup.active_provider}: add one in Settings.` : "";
}

// Why a new project's name is refused here before it is sent; null if it is not.
export function projectNameProblem(name: string): string | null {
  if (/[/\\:]/.test(name) || name === "." || name === "..")
    return '❌ A project name cannot be "." or ".." or contain /, \\ or :.';
  return null;
}
