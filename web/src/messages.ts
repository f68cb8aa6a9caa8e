// What the command channel sends, and how each line is shown in the output
// panel: markers and cost notices are recognised by their whole text, program
// output by its "[OUT] "/"[ERR] " label, progress lines by their leading sign.

export const MARKERS = new Set([
  "DONE_SKELETON",
  "DONE_GENERATION",
  "PROCESS_STOPPED",
  "DONE_RESTORE",
  "DONE_FIX",
  "DONE_PREPARE",
]);
export const BACKEND_ERROR = "❌ BACKEND ERROR:";
const EXIT_PREFIX = "⏹️ Process exited with code ";

export type Level = "out" | "err" | "error" | "warn" | "ok" | "step" | "exit-ok" | "exit-bad" | "tool";

export function parseCost(text: string): { name: string; total: string } | null {
  if (!text.startsWith("COST_UPDATE|")) return null;
  const first = text.indexOf("|");
  const last = text.lastIndexOf("|");
  if (last <= first) return null;
  return { name: text.slice(first + 1, last), total: text.slice(last + 1) };
}

export function exitCode(text: string): number | null {
  if (!text.startsWith(EXIT_PREFIX)) return null;
  const code = Number(text.slice(EXIT_PREFIX.length));
  return Number.isFinite(code) ? code : null;
}

export function classify(text: string): Level {
  if (text.startsWith("[OUT] ")) return "out";
  if (text.startsWith("[ERR] ")) return "err";
  const code = exitCode(text);
  if (code !== null) return code === 0 ? "exit-ok" : "exit-bad";
  if (text.startsWith("❌")) return "error";
  if (text.startsWith("⚠️")) return "warn";
  if (text.startsWith("✅") || text.startsWith("🏆") || text.startsWith("🏁")) return "ok";
  // Progress lines open with a sign (an emoji); tool output (pip, PyInstaller) does not.
  const first = text.codePointAt(0) ?? 0;
  return first >= 0x2190 ? "step" : "tool";
}

// Escape sequences other than colours (SGR) could move the cursor or clear
// the panel; they are removed. C0 controls other than tab are shown as nothing.
const NON_SGR = /\x1b(?:\[[0-?]*[ -/]*[@-ln-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)?|[@-Z\\^_]|$)|[\x00-\x08\x0b-\x1a\x1c-\x1f\x7f]/g;
export function sanitize(text: string): string {
  // Fast path: most lines hold no control character at all.
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x20 || c === 0x7f) return text.replace(NON_SGR, "");
  }
  return text;
}

const RESET = "\x1b[0m";
const STYLE: Record<Level, string> = {
  out: "",
  err: "\x1b[31m",
  error: "\x1b[1;31m",
  warn: "\x1b[33m",
  ok: "\x1b[32m",
  step: "\x1b[36m",
  "exit-ok": "\x1b[32m",
  // White on a dark red, in true colour: the palette's red is light in the
  // dark theme, and white on it would be too faint.
  "exit-bad": "\x1b[1;38;2;255;255;255;48;2;166;30;22m",
  tool: "\x1b[3m",  // italic: dim text would fall below readable contrast
};

// One channel message as terminal text, with its line ending.
export function toTerminal(text: string): string {
  const level = classify(text);
  const body = sanitize(level === "out" || level === "err" ? text.slice(6) : text);
  const style = STYLE[level];
  return style ? style + body + RESET + "\r\n" : body + (body.includes("\x1b") ? RESET : "") + "\r\n";
}

// Control characters other than tab and line feed (an escape included).
const CONTROL = /[\x00-\x08\x0b-\x1f\x7f]/;
const ERR_STYLE = STYLE.err;

// Program output lines joined by "\n" (one message of a run streamed with
// "batch": true, every line labelled "[OUT] " or "[ERR] ") as terminal text.
// The common case, plain standard output, is two native string operations for
// the whole batch; otherwise each line is looked at, and a run of standard
// error lines is coloured by one escape pair instead of one per line.
export function batchToTerminal(batch: string): string {
  if (batch.startsWith("[OUT] ") && !batch.includes("\n[ERR] ") && !CONTROL.test(batch)) {
    return batch.slice(6).replaceAll("\n[OUT] ", "\r\n") + "\r\n";
  }
  let out = "";
  let inErr = false;
  for (const line of batch.split("\n")) {
    const err = line.startsWith("[ERR] ");
    if (!err && !line.startsWith("[OUT] ")) {
      if (inErr) out += RESET;
      inErr = false;
      out += toTerminal(line);
      continue;
    }
    if (err !== inErr) out += err ? ERR_STYLE : RESET;
    inErr = err;
    const body = sanitize(line.slice(6));
    out += body;
    // The line's own colours end with it; standard error goes on in its colour.
    if (body.includes("\x1b")) out += err ? RESET + ERR_STYLE : RESET;
    out += "\r\n";
  }
  return inErr ? out + RESET : out;
}
