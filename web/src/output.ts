// The output panel: a terminal view that keeps up with any program. Channel
// messages are queued and written in one batch per animation frame, so a
// flood of lines costs one layout per frame; the terminal keeps the last
// SCROLLBACK lines and the whole run log is one click away.
import { Terminal, type ITheme } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { toTerminal } from "./messages";

export const SCROLLBACK = 5000;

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
    this.pending.push(toTerminal(text));
    // More lines than the terminal keeps: the oldest queued ones would scroll
    // out unseen, so they are dropped before they cost anything.
    if (this.pending.length > SCROLLBACK * 2) {
      const drop = this.pending.length - SCROLLBACK;
      this.pending.splice(0, drop);
      this.dropped += drop;
    }
    if (!this.scheduled) {
      this.scheduled = true;
      requestAnimationFrame(() => this.flush());
      // A hidden tab gets no animation frames; a timer still empties the queue.
      setTimeout(() => this.flush(), 250);
    }
  }

  private flush(): void {
    if (!this.scheduled) return;
    this.scheduled = false;
    let chunk = "";
    if (this.dropped) {
      chunk += `\x1b[3m… ${this.dropped} lines not shown here: "Full log" has them all.\x1b[0m\r\n`;
      this.dropped = 0;
    }
    chunk += this.pending.join("");
    this.pending = [];
    this.term.write(chunk);
  }

  clear(): void {
    this.pending = [];
    this.dropped = 0;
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
