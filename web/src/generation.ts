// The prompt, its context and its earlier prompts, and Generate: checked
// with the preview before sending, then streamed with its progress beside the
// button; how it ends comes from generationOutcome (state.ts).
import type { Activity } from "./activity";
import { Command } from "./channel";
import { $, setStatus } from "./dom";
import type { FixLoop } from "./fixloop";
import { classify } from "./messages";
import { progressView } from "./progress";
import { PromptHistory } from "./prompthistory";
import type { SourcePreview } from "./preview";
import { generationOutcome, NO_FILES_WARNING, type PageState } from "./state";

export interface GenerationHost {
  state: PageState;
  activity: Activity;
  preview: () => SourcePreview;
  fixLoop: () => FixLoop;
  log: (text: string) => void;
  onCost: (name: string, total: string) => void;
  updateControls: () => void;
  hasFile: (path: string) => boolean; // in the shown project's tree
  generated: () => void; // a generation succeeded (the guide's next step)
  ended: (project: string) => Promise<void>; // reload what a generation may have changed
}

export class Generation {
  readonly promptBox = $("prompt") as HTMLTextAreaElement;
  readonly contextBox = $("context") as HTMLTextAreaElement;
  private readonly history: PromptHistory;

  constructor(private readonly host: GenerationHost) {
    this.promptBox.addEventListener("input", () => host.preview().schedule());
    this.contextBox.addEventListener("input", () => host.preview().schedule());
    this.history = new PromptHistory($("prompt-history") as HTMLSelectElement, this.promptBox, {
      current: () => host.state.current,
      hasFile: host.hasFile,
      promptChanged: () => host.preview().schedule(),
    });
    this.promptBox.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        void this.generate();
      }
    });
    $("generate-form").addEventListener("submit", (e) => {
      e.preventDefault();
      void this.generate();
    });
  }

  loadHistory(project: string): Promise<void> {
    return this.history.load(project);
  }

  async generate(): Promise<void> {
    const { state, activity, updateControls } = this.host;
    const promptBox = this.promptBox;
    const project = state.current;
    const prompt = promptBox.value;
    if (!project || state.generating.has(project) || state.checking.has(project)) return;
    if (!prompt.trim()) {
      setStatus($("generate-status"), "❌ Write what the program should do first.", "error");
      promptBox.focus();
      return;
    }
    // A refusal the server would give (main.py alone does not fit) is shown
    // without sending; a file with unsaved edits is offered for saving.
    state.checking.add(project);
    updateControls();
    activity.stop();
    setStatus($("generate-status"), ""); // the last outcome no longer stands
    const decision = await this.host.preview().beforeSend(project);
    state.checking.delete(project);
    updateControls();
    if (!decision.send) {
      if (project === state.current) setStatus($("generate-status"), decision.reason, decision.reason ? "error" : "");
      return;
    }
    if (state.generating.has(project)) return;
    state.generating.add(project);
    this.host.fixLoop().withdraw();
    updateControls();
    const began = performance.now();
    activity.start("Generating", began);
    let lastError = "";
    // The server's warning that the reply held no files: the generation ended,
    // but nothing of the program was written.
    let noFiles = "";
    let installing = false;
    const cmd = new Command(
      // The project's current files go along, so that the model changes them
      // instead of writing the program again from nothing.
      { command: "generate", project, prompt, context: this.contextBox.value, include_sources: true },
      {
        onLine: (text) => {
          this.host.log(text);
          // A budget refusal is a ❌ line; a cancelled one ends the same way.
          if (classify(text) === "error" || text.startsWith("🛑 Generation cancelled")) lastError = text;
          if (text.startsWith(NO_FILES_WARNING)) noFiles = text;
          if (!installing && text.startsWith("💰 Installing dependencies")) {
            installing = true;
            if (project === state.current) activity.start("Installing requirements", began);
          }
        },
        onCost: this.host.onCost,
        // A streamed reply: what has arrived so far, in place of the bare clock.
        onProgress: (progress) => {
          if (installing || project !== state.current) return;
          const view = progressView(progress);
          activity.update(view.label, view.detail);
        },
      },
    );
    void cmd.done.then(async (end) => {
      state.generating.delete(project);
      state.serverGenerating.delete(project);
      updateControls();
      if (project === state.current) {
        const outcome = generationOutcome(end, lastError, noFiles);
        activity.finish(outcome.text, outcome.kind);
        // Without success the prompt stays, to be sent again or reworded.
        if (outcome.done) {
          promptBox.value = "";
          this.host.generated();
        }
      }
      await this.host.ended(project);
    });
  }
}
