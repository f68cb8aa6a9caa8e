// The output panel: a terminal view that keeps up with any program. Channel
// messages are queued and written in one batch per animation frame, so a
// flood of lines costs one layout per frame; the terminal keeps the last
// SCROLLBACK lines and the whole run log is one click away.
import { Terminal, type ITheme } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { toTerminal } from "./messages";

export const SCROLLBACK = 5000;
// Lines handed to the terminal in one animation frame at most.
const LINES_PER_FRAME = 500;

const DARK: ITheme = {
  background: "#14161b",
  foreground: "#d8dce4",
  cursor: "#14161b",
  selectionBackground: "#3a4a6b",
  red: "#ff6b6b",
  brightRed: "#ff8a8a",
  green: "#5fd38d",
  yellow: "#e6c15a",
  cyan: "#5ec8e0",
};
const LIGHT: ITheme = {
  background: "#ffffff",
  foreground: "#1d2330",
  cursor: "#ffffff",
  selectionBackground: "#b8cdf5",
  red: "#c02626",
  brightRed: "#d43a3a",
  green: "#1c7a3f",
  yellow: "#8a6200",
  cyan: "#0b6e8a",
  brightWhite: "#ffffff",
};

export class OutputPanel {
  private readonly term: Terminal;
  private readonly fit = new FitAddon();
  private readonly search = new SearchAddon();
  private pending: string[] = [];
  private dropped = 0;
  private scheduled = false;
  private frame = 0;
  private timer = 0;
  private writing = false; // the terminal has not yet taken in the last chunk
  private generation = 0; // counts clears, so a stale write callback is ignored

  constructor(host: HTMLElement, dark: boolean) {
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
    });
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    this.term.open(host);
    // The terminal's hidden input is not for typing: programs read no input here.
    this.term.textarea?.setAttribute("aria-label", "Output of the commands and programs");
    this.term.textarea?.setAttribute("readonly", "");
    new ResizeObserver(() => this.resize()).observe(host);
    this.resize();
  }

  setDark(dark: boolean): void {
    this.term.options.theme = dark ? DARK : LIGHT;
  }

  resize(): void {
    try {
      this.fit.fit();
    } catch {
      // A hidden panel has no size; the next resize fits it.
    }
  }

  // Queues one channel message; it is written at the next animation frame.
  append(text: string): void {
    this.pending.push(text);
    this.queued();
  }

  // Queues several channel messages at once (a joined batch of output lines).
  appendLines(lines: string[]): void {
    for (const line of lines) this.pending.push(line);
    this.queued();
  }

  private queued(): void {
    // More lines than the terminal keeps: the oldest queued ones would scroll
    // out unseen, so they are let go before they cost anything (the array is
    // cut now and then, not per line).
    if (this.pending.length > SCROLLBACK * 2) this.dropOldest();
    this.schedule();
  }

  private dropOldest(): void {
    const drop = this.pending.length - SCROLLBACK;
    if (drop <= 0) return;
    this.pending = this.pending.slice(drop);
    this.dropped += drop;
  }

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    this.frame = requestAnimationFrame(() => this.flush());
    // A hidden tab gets no animation frames; a timer still empties the queue.
    this.timer = window.setTimeout(() => this.flush(), 250);
  }

  // One frame's work: at most LINES_PER_FRAME lines go to the terminal, and
  // only once it has taken in what it was given before, so no frame parses
  // more than a bounded amount of text however fast lines arrive. What waits
  // longer than the terminal would keep is let go first.
  private flush(): void {
    if (!this.scheduled) return;
    this.scheduled = false;
    cancelAnimationFrame(this.frame);
    window.clearTimeout(this.timer);
    // While the terminal still works on the last chunk, lines wait here (and
    // the oldest are let go); its callback schedules the next frame.
    if (this.writing || (!this.pending.length && !this.dropped)) return;
    this.dropOldest();
    let chunk = "";
    if (this.dropped) {
      chunk += `\x1b[3m… ${this.dropped} lines not shown here: "Full log" has them all.\x1b[0m\r\n`;
      this.dropped = 0;
    }
    const count = Math.min(this.pending.length, LINES_PER_FRAME);
    for (let i = 0; i < count; i++) chunk += toTerminal(this.pending[i]);
    this.pending = count === this.pending.length ? [] : this.pending.slice(count);
    this.writing = true;
    const generation = this.generation;
    this.term.write(chunk, () => {
      if (generation !== this.generation) return;
      this.writing = false;
      if (this.pending.length || this.dropped) this.schedule();
    });
  }

  clear(): void {
    this.pending = [];
    this.dropped = 0;
    this.writing = false;
    this.generation++;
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
