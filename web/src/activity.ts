// Shows that a long action is working and for how long, beside the control
// that started it: "Generating… 12 s". Ends with the outcome or the error,
// and with the time the whole action took when it was shown from its start.
import { setStatus } from "./dom";

export class Activity {
  private timer = 0;
  private started = 0;
  private label = "";
  private extra = "";

  constructor(private readonly element: HTMLElement) {}

  get busy(): boolean {
    return this.timer !== 0;
  }

  // Shows `label` with the time since `since`: an action's later steps pass
  // the time of its start, so its clock goes on across them.
  start(label: string, since = performance.now()): void {
    this.stop();
    this.started = since;
    this.label = label;
    this.extra = "";
    this.render();
    this.timer = window.setInterval(() => this.render(), 1000);
  }

  // Changes what the running action says, keeping its clock: a new label
  // and a detail shown after the time ("about 120 tokens · writing main.py").
  update(label: string, detail = ""): void {
    if (!this.busy) return;
    this.label = label;
    this.extra = detail;
    this.render();
  }

  private render(): void {
    const seconds = Math.floor((performance.now() - this.started) / 1000);
    setStatus(this.element, `${this.label}… ${seconds} s${this.extra ? " · " + this.extra : ""}`, "busy");
  }

  // The outcome; an outcome that is not an error gets the action's time,
  // unless the action was not being shown (then its time is unknown here).
  finish(text: string, kind: "" | "ok" | "error" = ""): void {
    const shown = this.busy;
    const seconds = ((performance.now() - this.started) / 1000).toFixed(1);
    this.stop();
    setStatus(this.element, kind === "error" || !shown ? text : `${text} (${seconds} s)`, kind);
  }

  stop(): void {
    if (this.timer) window.clearInterval(this.timer);
    this.timer = 0;
  }
}
