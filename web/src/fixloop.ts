// "Fix with the model" after a run that ended with a non-zero exit code, and
// Cancel for a running generation or fix. The fix loop runs on the server
// ("fix" on the command channel, ending with DONE_FIX): it runs the program,
// asks the model for a fix when it fails and runs it again, within a number
// of attempts and the spending limit; every step is shown beside the button.
// A cancel goes over a connection of its own, as a stop does: during a fix's
// run it stops the program, during its generation (or a plain generation) it
// cancels the model request; either way the loop ends with its marker.
import { Activity } from "./activity";
import { Command, type CommandEnd } from "./channel";
import { $ } from "./dom";
import { classify } from "./messages";

export interface FixHooks {
  log: (text: string) => void;
  onCost: (name: string, total: string) => void;
  // The fix loop started or ended: controls enable or disable.
  changed: () => void;
  // The loop ended with the program working: an earlier failed run's exit
  // code no longer stands.
  works: (project: string) => void;
  // The loop ended: the files, tree, history and costs may have changed.
  finished: (project: string) => Promise<void>;
}

export type Phase = "run" | "generate";

export class FixLoop {
  private readonly activity = new Activity($("fix-status"));
  private readonly offerButton = $("fix-project") as HTMLButtonElement;
  private offeredFor: string | null = null;
  private readonly running = new Map<string, Phase>();
  private current: string | null = null;

  constructor(private readonly hooks: FixHooks) {
    this.offerButton.addEventListener("click", () => {
      if (this.offeredFor) this.start(this.offeredFor);
    });
  }

  isRunning(project: string): boolean {
    return this.running.has(project);
  }

  // The shown project changed: its own offer and status only.
  show(project: string | null): void {
    this.current = project;
    if (this.offeredFor !== project) this.withdraw();
    if (!project || !this.running.has(project)) this.activity.stop();
    if (!project || !this.running.has(project)) $("fix-status").textContent = "";
  }

  // A run of `project` ended with a non-zero exit code.
  offer(project: string): void {
    if (this.running.has(project)) return;
    this.offeredFor = project;
    this.offerButton.hidden = false;
  }

  withdraw(): void {
    this.offeredFor = null;
    this.offerButton.hidden = true;
  }

  start(project: string): void {
    if (this.running.has(project)) return;
    this.withdraw();
    this.running.set(project, "run");
    this.hooks.changed();
    const began = performance.now();
    this.activity.start("Fixing: running the program", began);
    let lastStep = "";
    const cmd = new Command(
      { command: "fix", project },
      {
        onLine: (text) => {
          this.hooks.log(text);
          if (text.startsWith("▶️ Running")) this.running.set(project, "run");
          else if (text.startsWith("🔧 Asking the model")) this.running.set(project, "generate");
          const level = classify(text);
          const step = text.startsWith("🔧") || text.startsWith("▶️") || text.startsWith("❌ The program failed") || text.startsWith("🏁") || text.startsWith("🛑") || (level === "ok" && !text.startsWith("✅ UPDATE"));
          if (!step) return;
          lastStep = text;
          if (project === this.current && !text.startsWith("🏁")) this.activity.start("Fixing: " + text.replace(/\.\.\.$/, ""), began);
        },
        onCost: this.hooks.onCost,
      },
    );
    void cmd.done.then(async (end) => {
      this.running.delete(project);
      this.hooks.changed();
      const works = end.kind === "marker" && lastStep.startsWith("🏁 Fix loop ended: the program works");
      if (works) this.hooks.works(project);
      if (project === this.current) {
        if (end.kind === "marker") {
          this.activity.finish(lastStep || "🏁 Fix loop ended", works ? "ok" : "error");
        } else if (end.kind === "lost") this.activity.finish("❌ The connection to Vintrel was lost.", "error");
        else this.activity.finish(end.line, "error");
      }
      await this.hooks.finished(project);
    });
  }

  // Cancels what runs for `project`: the fix loop's program or its model
  // request, or a plain generation. `phase` is for work this page did not
  // start (learnt from the server's status); its own loops know their phase.
  cancel(project: string, phase = this.running.get(project)): Promise<CommandEnd> {
    if (phase === "run") return new Command({ command: "stop", project }, { onLine: this.hooks.log }).done;
    // "cancel" has no marker: its one line ("🛑 Cancelling…" or "⚠️ No
    // generation is running…") ends it.
    return new Command({ command: "cancel", project }, { onLine: this.hooks.log, isLast: () => true }).done;
  }
}
