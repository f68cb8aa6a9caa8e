// The list of earlier prompts beside the prompt box, and Alt+Up/Alt+Down in
// the box to step through them.
import { api, projectUrl } from "./api";
import { h } from "./dom";
import { earlierPrompts, promptLabel, stepPrompt } from "./prompts";

export interface PromptHistoryHost {
  current: () => string | null; // the shown project
  hasFile: (path: string) => boolean; // in the shown project's tree
  promptChanged: () => void;
}

export class PromptHistory {
  private prompts: string[] = [];
  private index = -1;

  constructor(
    private readonly select: HTMLSelectElement,
    promptBox: HTMLTextAreaElement,
    private readonly host: PromptHistoryHost,
  ) {
    select.addEventListener("change", () => {
      const i = Number(select.value);
      if (select.value !== "" && this.prompts[i] !== undefined) {
        promptBox.value = this.prompts[i];
        this.index = i;
        host.promptChanged();
        promptBox.focus();
      }
    });
    promptBox.addEventListener("keydown", (e) => {
      if (e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown") && this.prompts.length) {
        e.preventDefault();
        this.index = stepPrompt(this.index, this.prompts.length, e.key === "ArrowUp");
        promptBox.value = this.index < 0 ? "" : this.prompts[this.index];
        host.promptChanged();
      }
    });
  }

  async load(project: string): Promise<void> {
    this.prompts = [];
    this.index = -1;
    this.select.textContent = "";
    this.select.append(h("option", { text: "Earlier prompts…", attrs: { value: "" } }));
    if (!this.host.hasFile("chat_history.jsonl")) return;
    let prompts: string[];
    try {
      const data = await api<{ content: string }>("GET", projectUrl(project, "/file?file=chat_history.jsonl"));
      if (project !== this.host.current()) return;
      prompts = earlierPrompts(data.content);
    } catch {
      return;
    }
    this.prompts = prompts;
    prompts.forEach((text, i) => this.select.append(h("option", { text: promptLabel(text), attrs: { value: String(i) } })));
  }
}
