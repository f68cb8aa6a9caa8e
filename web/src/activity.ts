// Shows that a long action is working and for how long, beside the control
// that started it: "Generating… 12 s". Ends with the outcome or the error.
import { setStatus } from "./dom";

export class Activity {
  private timer = 0;
  private started = 0;

  constructor(private readonly element: HTMLElement) {}

  get busy(): boolean {
    return this.timer !== 0;
  }

  start(label: string): void {
    this.stop();
    this.started = performance.now();
    const tick = () => {
      const seconds = Math.floor((performance.now() - this.started) / 1000);
      setStatus(this.element, `${label}… ${seconds} s`, "busy");
    };
    tick();
    this.timer = window.setInterval(tick, 1000);
  }

  finish(text: string, kind: "" | "ok" | "error" = ""): void {
    const seconds = ((performance.now() - this.started) / 1000).toFixed(1);
    this.stop();
    setStatus(this.element, kind === "error" ? text : `${text} (${seconds} s)`, kind);
  }

  stop(): void {
    if (this.timer) window.clearInterval(this.timer);
    this.timer = 0;
  }
}
