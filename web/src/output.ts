// The output panel as the rest of the page sees it. The terminal behind it
// (xterm.js, terminal.ts) is most of the page's script and the first screen
// does not need it: it comes as a chunk of its own, imported when output is
// first shown, when the panel is focused, or once the first screen is up
// (`preload`). What arrives before it is ready is kept, in order, and
// handed to it once it is.
import type { InputSink, OutputHooks, TerminalPanel } from "./terminal";

export type { InputSink, OutputHooks };

type Call = (view: TerminalPanel) => void;

// Output kept while the terminal loads: the terminal itself shows at most
// its scrollback, so beyond this many queued calls the oldest are let go.
const MAX_PENDING = 20000;

export class OutputPanel {
  private view: TerminalPanel | null = null;
  private loading: Promise<TerminalPanel | null> | null = null;
  private pending: Call[] = [];
  private droppedWhileLoading = 0;
  private sink: InputSink | null = null;

  constructor(
    private readonly host: HTMLElement,
    private dark: boolean,
    private readonly hooks: OutputHooks = {},
  ) {
    // Clicking into the empty panel, or moving the focus there, brings the
    // terminal at once.
    host.addEventListener("pointerdown", () => void this.load(), { once: true });
    host.addEventListener("focusin", () => void this.load(), { once: true });
  }

  // Loads the terminal now (idempotent); resolves to null when its chunk
  // could not be loaded.
  load(): Promise<TerminalPanel | null> {
    this.loading ??= import("./terminal").then(
      ({ TerminalPanel }) => {
        const view = new TerminalPanel(this.host, this.dark, this.hooks);
        view.setInput(this.sink);
        if (this.droppedWhileLoading) view.append(`… ${this.droppedWhileLoading} messages not shown here: "Full log" has the run's log.`);
        for (const call of this.pending) call(view);
        this.pending = [];
        this.view = view;
        return view;
      },
      (e: unknown) => {
        this.loading = null; // a later output tries again
        this.host.textContent = `The output panel could not be loaded: ${e instanceof Error ? e.message : String(e)}`;
        return null;
      },
    );
    return this.loading;
  }

  // The terminal's chunk is fetched when the page has nothing else to do.
  preload(): void {
    const start = () => void this.load();
    if (typeof requestIdleCallback === "function") requestIdleCallback(start, { timeout: 2000 });
    else setTimeout(start, 200);
  }

  private call(c: Call): void {
    if (this.view) {
      c(this.view);
      return;
    }
    this.pending.push(c);
    if (this.pending.length > MAX_PENDING) {
      this.pending.splice(0, this.pending.length - MAX_PENDING);
      this.droppedWhileLoading++;
    }
    void this.load();
  }

  append(text: string): void {
    this.call((v) => v.append(text));
  }

  appendOutput(batch: string): void {
    this.call((v) => v.appendOutput(batch));
  }

  appendPrinted(text: string, stream: "out" | "err" | "in"): void {
    this.call((v) => v.appendPrinted(text, stream));
  }

  setInput(sink: InputSink | null): void {
    this.sink = sink;
    this.view?.setInput(sink);
  }

  get acceptsInput(): boolean {
    return this.sink !== null;
  }

  setDark(dark: boolean): void {
    this.dark = dark;
    this.view?.setDark(dark);
  }

  resize(): void {
    this.view?.resize();
  }

  clear(): void {
    this.pending = [];
    this.droppedWhileLoading = 0;
    this.view?.clear();
  }

  find(text: string, backwards = false): boolean {
    return this.view?.find(text, backwards) ?? false;
  }

  focus(): void {
    if (this.view) this.view.focus();
    else void this.load().then((v) => v?.focus());
  }
}
