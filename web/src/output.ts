// The output panel: a terminal view that keeps up with any program. Channel
// messages are queued as they come (a joined batch of output lines stays one
// string) and everything queued goes to the terminal at an animation frame,
// once the terminal has taken in the previous write (and, while a flood goes
// on, rested). What would scroll out of the kept SCROLLBACK lines before it
// is ever seen is let go unformatted, with a note; the whole run log is one
// click away.
import { Terminal, type ILink, type ITheme } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { batchToTerminal, toTerminal } from "./messages";

export const SCROLLBACK = 5000;
// Text handed to the terminal in one write call, about (cut after a line
// feed): the terminal parses each call's text in one go, and lets the page
// run between calls. A joined batch may hold thousands of lines, so batches
// are cut too, not only gathered.
const WRITE_BYTES = 4096;
// While lines keep coming, the terminal rests after a write this many times
// as long as the write took, so a flood leaves most of the page's time to
// receiving lines (what arrives meanwhile waits; a backlog beyond SCROLLBACK
// is let go). A few lines at a time cost so little that they show at once,
// and once no line came for QUIET_MS the rest ends: the last lines of a
// flood are not held back.
const REST_FACTOR = 3;
const QUIET_MS = 40;

// Every colour of the palette is set, so that whatever colours a program
// prints reach a contrast of 4.5:1 on the panel's background (the terminal's
// own defaults do not on either background). Black and white are the ones
// that would vanish: they map to the panel's own text tones.
const DARK: ITheme = {
  background: "#14161b",
  foreground: "#d8dce4",
  cursor: "#14161b",
  selectionBackground: "#3a4a6b",
  black: "#9aa3b2",
  brightBlack: "#a9b1bf",
  red: "#ff6b6b",
  brightRed: "#ff8a8a",
  green: "#5fd38d",
  brightGreen: "#7ee2a6",
  yellow: "#e6c15a",
  brightYellow: "#f0d27a",
  blue: "#79a8ff",
  brightBlue: "#9cc0ff",
  magenta: "#e58ae5",
  brightMagenta: "#f0a8f0",
  cyan: "#5ec8e0",
  brightCyan: "#82d8ec",
  white: "#d8dce4",
  brightWhite: "#ffffff",
};
const LIGHT: ITheme = {
  background: "#ffffff",
  foreground: "#1d2330",
  cursor: "#ffffff",
  selectionBackground: "#b8cdf5",
  black: "#1d2330",
  brightBlack: "#4f5a6e",
  red: "#c02626",
  brightRed: "#b42318",
  green: "#1c7a3f",
  brightGreen: "#17703a",
  yellow: "#8a6200",
  brightYellow: "#7a5600",
  blue: "#1f5fbf",
  brightBlue: "#2754c5",
  magenta: "#8b1fa8",
  brightMagenta: "#9a2bb5",
  cyan: "#0b6e8a",
  brightCyan: "#0a6680",
  white: "#4f5a6e",
  brightWhite: "#3d4454",
};

// A file and line named by a Python traceback: `File "/…/x.py", line 12`.
const TRACEBACK_PLACE = /File "([^"]+)", line (\d+)/g;

// The last control in the tab order before `element` in the document.
function previousControl(element: HTMLElement): HTMLElement | null {
  const controls = document.querySelectorAll<HTMLElement>(
    'a[href], button:not(:disabled), input:not(:disabled):not([type="hidden"]), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])',
  );
  let found: HTMLElement | null = null;
  for (const c of controls) {
    if (!(c.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING) || element.contains(c)) break;
    if (c.getClientRects().length && c.tabIndex >= 0) found = c;
  }
  return found;
}

export interface OutputHooks {
  // A traceback's place was activated: open `path` at `line`, if the
  // project has it; false when it does not.
  openPlace?: (path: string, line: number) => boolean;
}

// A queued channel message: one line, or a batch of joined output lines.
interface Piece {
  text: string;
  lines: number;
  batch: boolean;
}

function countLines(batch: string): number {
  let lines = 1;
  for (let at = batch.indexOf("\n"); at >= 0; at = batch.indexOf("\n", at + 1)) lines++;
  return lines;
}

// The part of a batch after its first `skip` lines.
function skipLines(batch: string, skip: number): string {
  let at = -1;
  for (let i = 0; i < skip; i++) at = batch.indexOf("\n", at + 1);
  return batch.slice(at + 1);
}

export class OutputPanel {
  private readonly term: Terminal;
  private readonly fit = new FitAddon();
  private readonly search = new SearchAddon();
  // Queued messages from `head` on, holding `queuedLines` lines.
  private queue: Piece[] = [];
  private head = 0;
  private queuedLines = 0;
  private dropped = 0; // lines let go since the last write
  private scheduled = false;
  private frame = 0;
  private timer = 0;
  private writing = false; // the terminal has not yet taken in the last write
  private restUntil = 0; // no write before this time while lines keep coming
  private lastArrival = 0;
  private generation = 0; // counts clears, so a stale write callback is ignored

  private following = true; // the view shows the newest line; a resize keeps it so

  constructor(
    host: HTMLElement,
    dark: boolean,
    private readonly hooks: OutputHooks = {},
  ) {
    this.term = new Terminal({
      convertEol: false,
      disableStdin: true,
      cursorBlink: false,
      cursorStyle: "underline",
      cursorInactiveStyle: "none",
      scrollback: SCROLLBACK,
      fontFamily: "ui-monospace, 'DejaVu Sans Mono', 'Liberation Mono', monospace",
      fontSize: 13,
      theme: dark ? DARK : LIGHT,
      screenReaderMode: false,
      // Search marks its matches with decorations, which the terminal counts
      // among its proposed interfaces.
      allowProposedApi: true,
    });
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    this.term.open(host);
    // The terminal's hidden input is not for typing: programs read no input here.
    this.term.textarea?.setAttribute("aria-label", "Output of the commands and programs");
    this.term.textarea?.setAttribute("readonly", "");
    // Tab and Shift+Tab move on to the page's next or previous control (the
    // terminal would otherwise take them as input and keep the focus); Esc
    // leaves the terminal for its frame, from which Tab goes on as well.
    host.tabIndex = -1;
    // From the frame, Tab goes on past the terminal's own input, not into
    // it, and Shift+Tab to the control before the terminal.
    host.addEventListener("keydown", (event) => {
      const input = this.term.textarea;
      if (event.target !== host || event.key !== "Tab" || !input) return;
      if (event.shiftKey) {
        const before = previousControl(host);
        if (before) {
          event.preventDefault();
          before.focus();
        }
        return;
      }
      input.tabIndex = -1;
      window.setTimeout(() => input.removeAttribute("tabindex"));
    });
    this.term.attachCustomKeyEventHandler((event) => {
      if (event.key === "Tab") return false;
      if (event.key === "Escape") {
        if (event.type === "keydown") host.focus();
        return false;
      }
      return true;
    });
    // Whether the view is at the end, as the user left it: a resize must not
    // leave it stranded a few lines up while output goes on.
    this.term.onScroll(() => {
      const buffer = this.term.buffer.active;
      if (!this.resizing) this.following = buffer.viewportY >= buffer.baseY;
    });
    this.term.onWriteParsed(() => {
      if (this.following) this.term.scrollToBottom();
    });
    this.term.registerLinkProvider({ provideLinks: (y, callback) => callback(this.tracebackLinks(y)) });
    new ResizeObserver(() => this.resize()).observe(host);
    this.resize();
  }

  private resizing = false;
  private resizeFrame = 0;

  // Links on `File "…", line N` in one buffer line (1-based), opening the file.
  private tracebackLinks(y: number): ILink[] | undefined {
    const open = this.hooks.openPlace;
    const line = this.term.buffer.active.getLine(y - 1);
    if (!open || !line) return undefined;
    const text = line.translateToString(true);
    const links: ILink[] = [];
    for (const m of text.matchAll(TRACEBACK_PLACE)) {
      const start = (m.index ?? 0) + 1;
      links.push({
        range: { start: { x: start, y }, end: { x: start + m[0].length - 1, y } },
        text: m[0],
        activate: () => void open(m[1], Number(m[2])),
      });
    }
    return links.length ? links : undefined;
  }

  setDark(dark: boolean): void {
    this.term.options.theme = dark ? DARK : LIGHT;
  }

  // Fits the terminal to its frame. Scrolls that the new size causes (the
  // lines rewrapped, the scroll bar's position caught up a frame later) are
  // not the user's: a view that followed the end goes on following it.
  resize(): void {
    const follow = this.following;
    this.resizing = true;
    try {
      this.fit.fit();
    } catch {
      // A hidden panel has no size; the next resize fits it.
    }
    if (follow) this.term.scrollToBottom();
    cancelAnimationFrame(this.resizeFrame);
    this.resizeFrame = requestAnimationFrame(() => {
      this.resizing = false;
      if (follow) {
        this.following = true;
        this.term.scrollToBottom();
      }
    });
  }

  // Queues one channel message; it is written at the next animation frame.
  append(text: string): void {
    this.push({ text, lines: 1, batch: false });
  }

  // Queues a message of program output lines joined by "\n".
  appendOutput(batch: string): void {
    this.push({ text: batch, lines: countLines(batch), batch: true });
  }

  private push(piece: Piece): void {
    this.lastArrival = performance.now();
    this.queue.push(piece);
    this.queuedLines += piece.lines;
    // Whole messages older than the newest SCROLLBACK queued lines would
    // scroll out unseen: they are let go now, before they cost anything.
    while (this.queuedLines - this.queue[this.head].lines >= SCROLLBACK) {
      const old = this.queue[this.head++];
      this.queuedLines -= old.lines;
      this.dropped += old.lines;
    }
    this.schedule();
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    this.frame = requestAnimationFrame(() => this.flush());
    // A hidden tab gets no animation frames; a timer still empties the queue.
    this.timer = window.setTimeout(() => this.flush(), 250);
  }

  // One frame's work: everything queued goes to the terminal, and only once
  // the terminal has taken in the previous write and rested; meanwhile
  // messages wait in the queue (at most SCROLLBACK lines of them).
  private flush(): void {
    if (!this.scheduled) return;
    this.scheduled = false;
    cancelAnimationFrame(this.frame);
    window.clearTimeout(this.timer);
    // The terminal's write callback schedules the next frame.
    if (this.writing || (this.head === this.queue.length && !this.dropped)) return;
    const now = performance.now();
    if (now < this.restUntil && now - this.lastArrival < QUIET_MS) {
      this.schedule();
      return;
    }
    const pieces = this.queue;
    const first = this.head;
    // The oldest message may reach back beyond the kept lines: only its end is shown.
    const excess = this.queuedLines - SCROLLBACK;
    if (excess > 0) {
      pieces[first] = { ...pieces[first], text: skipLines(pieces[first].text, excess) };
      this.dropped += excess;
    }
    this.queue = [];
    this.head = 0;
    this.queuedLines = 0;
    const parts: string[] = [];
    if (this.dropped) {
      parts.push(`\x1b[3m… ${this.dropped} lines not shown here: "Full log" has the run's log.\x1b[0m\r\n`);
      this.dropped = 0;
    }
    for (let i = first; i < pieces.length; i++) {
      const piece = pieces[i];
      parts.push(piece.batch ? batchToTerminal(piece.text) : toTerminal(piece.text));
    }
    const text = parts.join("");
    if (!text) return;
    const writes: string[] = [];
    for (let at = 0; at < text.length; ) {
      const cut = text.indexOf("\n", at + WRITE_BYTES);
      const end = cut < 0 ? text.length : cut + 1;
      writes.push(text.slice(at, end));
      at = end;
    }
    this.writing = true;
    const generation = this.generation;
    const started = performance.now();
    const last = writes.length - 1;
    writes.forEach((chunk, i) => this.term.write(chunk, i === last ? () => this.written(generation, started) : undefined));
  }

  // The terminal has taken in a write begun at `started`: the next frame
  // writes what has arrived meanwhile, after the rest when lines keep coming.
  private written(generation: number, started: number): void {
    if (generation !== this.generation) return;
    const now = performance.now();
    this.restUntil = now + (now - started) * REST_FACTOR;
    this.writing = false;
    if (this.head < this.queue.length || this.dropped) this.schedule();
  }

  clear(): void {
    this.queue = [];
    this.head = 0;
    this.queuedLines = 0;
    this.dropped = 0;
    this.writing = false;
    this.restUntil = 0;
    this.generation++;
    this.following = true;
    this.term.clear();
    this.term.reset();
  }

  find(text: string, backwards = false): boolean {
    if (!text) {
      this.search.clearDecorations();
      return false;
    }
    const options = {
      decorations: {
        matchBackground: "#6b5a00",
        activeMatchBackground: "#d08a00",
        matchOverviewRuler: "#d08a00",
        activeMatchColorOverviewRuler: "#ff9f00",
      },
    };
    return backwards ? this.search.findPrevious(text, options) : this.search.findNext(text, options);
  }

  focus(): void {
    this.term.focus();
  }
}
