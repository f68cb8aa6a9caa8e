// The output panel's terminal (loaded as a chunk of its own when output is
// first shown, see output.ts): a terminal view that keeps up with any program. Channel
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
import { LineEdit, PrintedStream } from "./printed";

export const SCROLLBACK = 5000;
// Text handed to the terminal in one write call, about (cut after a line
// feed, or hard at four times as much when no line feed comes): the
// terminal parses each call's text in one go and lets the page run between
// calls once it has worked for about 12 ms. Each new line costs it a scroll
// of its buffer and of its scroll bar, so a call is kept to some hundred
// short lines: a flood's tasks stay near those 12 ms instead of growing by
// a whole call's parse. A joined batch may hold thousands of lines, so
// batches are cut too, not only gathered.
const WRITE_BYTES = 1024;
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

// Where typed input goes: the program of the run the panel shows.
export interface InputSink {
  line(text: string): void; // a line, with its line feed
  end(): void; // Ctrl+D on an empty line: end of input
  interrupt(): void; // Ctrl+C: KeyboardInterrupt
}

const ERR_STYLE = "\x1b[31m";
const IN_STYLE = "\x1b[1m";
const RESET = "\x1b[0m";

export interface OutputHooks {
  // A traceback's place was activated: open `path` at `line`, if the
  // project has it; false when it does not.
  openPlace?: (path: string, line: number) => boolean;
}

// A queued channel message: one line, a batch of joined output lines, or
// output as printed (already made safe, with its colour).
interface Piece {
  text: string;
  lines: number;
  batch: boolean;
  printed?: boolean;
}

function countNewlines(text: string): number {
  let lines = 0;
  for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) lines++;
  return lines;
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

// How long after the user's input a scroll away from the end counts as the
// user's own.
const USER_SCROLL_MS = 1000;

export class TerminalPanel {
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
  private dark: boolean;

  // Typing into the running program: the line being edited, drawn after
  // the output, and where it goes on Enter.
  private sink: InputSink | null = null;
  private readonly edit = new LineEdit();
  private editDirty = false; // the line changed while a write was under way
  private readonly printedOut = new PrintedStream();
  private readonly printedErr = new PrintedStream();
  private midLine = false; // printed output ended without a line feed

  constructor(
    host: HTMLElement,
    dark: boolean,
    private readonly hooks: OutputHooks = {},
  ) {
    this.dark = dark;
    this.term = new Terminal({
      // A bare line feed starts the next line at its beginning, as a terminal
      // does for a program: tool output (pip's) and output as printed keep
      // their shape instead of running down in a staircase.
      convertEol: true,
      disableStdin: false,
      cursorBlink: false,
      cursorStyle: "bar",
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
    // The terminal's hidden input takes typing only while a program that
    // reads input runs (setInput).
    this.term.textarea?.setAttribute("aria-label", "Output of the commands and programs");
    this.term.textarea?.setAttribute("readonly", "");
    this.term.onData((data) => this.typed(data));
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
      // Ctrl+C with text selected copies it; without, it interrupts.
      if (event.ctrlKey && !event.altKey && event.key.toLowerCase() === "c" && this.term.hasSelection()) return false;
      if (event.key === "Escape") {
        if (event.type === "keydown") host.focus();
        return false;
      }
      return true;
    });
    // Whether the view is at the end, as the user left it: a resize must not
    // leave it stranded a few lines up while output goes on. Only the user
    // takes the view off the end: the wheel or a key upwards, a drag of the
    // scroll bar, or a search. Other scrolls away from the end are undone
    // while following: the tail of a smooth wheel scroll towards an end that
    // output has moved on since, or the scroll bar catching up with a new size
    // after the resize has ended (a busy machine).
    host.addEventListener("wheel", (e) => this.intend(e.deltaY < 0 ? "up" : "down"), { capture: true, passive: true });
    host.addEventListener("keydown", (e) => {
      if (["PageUp", "Home", "ArrowUp"].includes(e.key)) this.intend("up");
      else if (["PageDown", "End", "ArrowDown"].includes(e.key)) this.intend("down");
    }, { capture: true, passive: true });
    host.addEventListener("pointerdown", () => (this.pressed = true), { capture: true, passive: true });
    for (const type of ["pointerup", "pointercancel"])
      window.addEventListener(type, () => {
        if (this.pressed) this.intend("any");
        this.pressed = false;
      });
    this.term.onScroll(() => {
      const buffer = this.term.buffer.active;
      if (buffer.viewportY >= buffer.baseY) this.following = true;
      else if (this.resizing) return;
      else if (this.leavesEnd()) this.following = false;
      else if (this.following) this.term.scrollToBottom();
    });
    this.term.onRender(() => {
      const buffer = this.term.buffer.active;
      if (this.following && buffer.viewportY < buffer.baseY) this.term.scrollToBottom();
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
  // The user's last input that scrolls the view, which way, and when.
  private intent: "up" | "down" | "any" = "down";
  private intentAt = -Infinity;
  private pressed = false; // a press in the terminal (a drag of its scroll bar) goes on

  private intend(way: "up" | "down" | "any"): void {
    this.intent = way;
    this.intentAt = performance.now();
  }

  // Whether a scroll away from the end is the user's.
  private leavesEnd(): boolean {
    if (this.pressed) return true;
    return this.intent !== "down" && performance.now() - this.intentAt < USER_SCROLL_MS;
  }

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
    this.dark = dark;
    this.applyTheme();
  }

  // The cursor is drawn (in the text's colour) only while typing goes to a
  // program; otherwise it is the background's colour.
  private applyTheme(): void {
    const theme = this.dark ? DARK : LIGHT;
    this.term.options.theme = this.sink ? { ...theme, cursor: theme.foreground } : theme;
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

  // Queues output as printed by the program ("out", "err"), or a line typed
  // in another tab ("in").
  appendPrinted(text: string, stream: "out" | "err" | "in"): void {
    let safe = stream === "err" ? this.printedErr.take(text) : this.printedOut.take(text);
    if (!safe) return;
    if (stream === "err") safe = ERR_STYLE + safe + RESET;
    else if (stream === "in") safe = IN_STYLE + safe + RESET;
    else if (safe.includes("\x1b")) safe += RESET;
    this.push({ text: safe, lines: countNewlines(safe), batch: false, printed: true });
  }

  // Where typed input goes from now on; null: typing does nothing.
  setInput(sink: InputSink | null): void {
    if (sink === this.sink) return;
    this.sink = sink;
    const input = this.term.textarea;
    if (sink) input?.removeAttribute("readonly");
    else input?.setAttribute("readonly", "");
    this.applyTheme();
    if (!sink && (this.edit.shown || !this.edit.empty)) {
      this.edit.take();
      this.drawEdit();
    }
  }

  get acceptsInput(): boolean {
    return this.sink !== null;
  }

  // Keys and pasted text from the terminal: line editing, Enter sends the
  // line, Ctrl+D ends the input, Ctrl+C interrupts.
  private typed(data: string): void {
    const sink = this.sink;
    if (!sink) return;
    switch (data) {
      case "\r":
        this.commitLine("\r\n");
        sink.line(this.edit.take() + "\n");
        return;
      case "\x7f":
      case "\b":
        this.edit.backspace();
        break;
      case "\x1b[3~":
        this.edit.deleteAhead();
        break;
      case "\x1b[D":
      case "\x1bOD":
        this.edit.left();
        break;
      case "\x1b[C":
      case "\x1bOC":
        this.edit.right();
        break;
      case "\x1b[H":
      case "\x1bOH":
      case "\x01":
        this.edit.home();
        break;
      case "\x1b[F":
      case "\x1bOF":
      case "\x05":
        this.edit.end();
        break;
      case "\x15":
        this.edit.take();
        break;
      case "\x03":
        this.commitLine("^C\r\n");
        this.edit.take();
        sink.interrupt();
        return;
      case "\x04":
        // As a terminal does: on an empty line the end of input, otherwise
        // the line so far without a line feed.
        if (this.edit.empty) sink.end();
        else {
          this.commitLine("");
          sink.line(this.edit.take());
        }
        return;
      default: {
        if (data.startsWith("\x1b")) return; // other keys: nothing
        // Typed or pasted text: every line of a paste goes as it ends.
        const parts = data.split(/\r\n|\r|\n/);
        for (let i = 0; i < parts.length; i++) {
          this.edit.insert(parts[i].replace(/[\x00-\x1f\x7f]/g, ""));
          if (i < parts.length - 1) {
            this.commitLine("\r\n");
            sink.line(this.edit.take() + "\n");
          }
        }
      }
    }
    this.drawEdit();
  }

  // The edited line becomes output where it stands (followed by `after`),
  // so the program's answer comes below it.
  private commitLine(after: string): void {
    // Drawn afresh from its start, as it is now.
    const text = this.edit.erase(this.term.cols) + this.edit.text;
    this.midLine = false;
    this.push({ text: text + after, lines: after ? 1 : 0, batch: false, printed: true });
  }

  // Draws the edited line after the output (or again, after a change). Waits
  // while a write is under way: the line then goes after it.
  private drawEdit(): void {
    if (this.writing || this.scheduled) {
      this.editDirty = true;
      return;
    }
    this.editDirty = false;
    const cols = this.term.cols;
    let seq: string;
    if (this.edit.shown) seq = this.edit.empty ? this.edit.erase(cols) : this.edit.redraw(cols);
    else if (this.edit.empty) return;
    else seq = this.edit.draw(this.term.buffer.active.cursorX, cols);
    if (!seq) return;
    this.writing = true;
    const generation = this.generation;
    this.term.write(seq, () => this.written(generation, performance.now()));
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
    if (this.writing) return;
    if (this.head === this.queue.length && !this.dropped) {
      if (this.editDirty || (!this.edit.shown && !this.edit.empty)) this.drawEdit();
      return;
    }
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
    // The edited line is taken away while output is written, and drawn
    // again after it.
    if (this.edit.shown) parts.push(this.edit.erase(this.term.cols));
    if (this.dropped) {
      parts.push(`\x1b[3m… ${this.dropped} lines not shown here: "Full log" has the run's log.\x1b[0m\r\n`);
      this.dropped = 0;
    }
    for (let i = first; i < pieces.length; i++) {
      const piece = pieces[i];
      if (piece.printed) {
        parts.push(piece.text);
        if (piece.text) this.midLine = !piece.text.endsWith("\n");
        continue;
      }
      // A message of its own starts on a line of its own.
      if (this.midLine) parts.push("\r\n");
      this.midLine = false;
      parts.push(piece.batch ? batchToTerminal(piece.text) : toTerminal(piece.text));
    }
    const text = parts.join("");
    if (!text) {
      if (!this.edit.empty) this.drawEdit();
      return;
    }
    const writes: string[] = [];
    for (let at = 0; at < text.length; ) {
      const cut = text.indexOf("\n", at + WRITE_BYTES);
      let end = Math.min(cut < 0 ? text.length : cut + 1, at + 4 * WRITE_BYTES);
      // Never between the two halves of a surrogate pair.
      const c = text.charCodeAt(end - 1);
      if (end < text.length && c >= 0xd800 && c <= 0xdbff) end--;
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
    else if (this.editDirty || (!this.edit.shown && !this.edit.empty)) this.drawEdit();
  }

  clear(): void {
    this.edit.shown = false;
    this.midLine = false;
    this.printedOut.reset();
    this.printedErr.reset();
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
    // The found line is scrolled to as if the user had.
    this.intend("any");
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
