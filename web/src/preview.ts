// The line under the prompt that says what a generation would send: which
// project files go along (those the context limit leaves out struck through,
// those with unsaved edits in the editor marked), an estimate of the input
// tokens and the price range. It comes from the server's context_preview
// route, which selects the files the same way the generation does, and is
// asked again (debounced) while the prompt changes and after anything that
// changes the files. Before a generation is sent the page asks it once more:
// a refusal (main.py alone does not fit) stops the send, and a file with
// unsaved edits that goes along is offered for saving first.
import { api, projectUrl } from "./api";
import { $, errorText, h } from "./dom";

export interface PreviewFile {
  path: string;
  size: number;
  tokens: number;
}
export interface LeftOutFile {
  path: string;
  size: number;
  reason: string;
}
export interface ContextPreview {
  files: PreviewFile[];
  left_out: LeftOutFile[];
  input_tokens: number;
  context_limit: number;
  output_limit: number;
  reply_tokens_low: number;
  reply_tokens_high: number;
  price_low: number;
  price_high: number;
  warning: string;
  refusal: string;
}

export interface PreviewHooks {
  prompt: () => string;
  context: () => string;
  // The path of the file of `project` open in the editor with unsaved edits, if any.
  unsaved: (project: string) => string | null;
  // Saves the editor's file; true when it holds no unsaved edits afterwards.
  save: () => Promise<boolean>;
}

const DEBOUNCE_MS = 400;
// Left-out reasons the line names; records, key files and binaries are never
// sent by design and would only crowd it.
const SHOWN_REASONS: Record<string, string> = {
  "context limit": "left out",
  "large data file": "name only",
  "too large": "too large",
};

// A dollar amount with two significant digits: 0.0004, 0.0021, 0.13, 2.50.
export function dollars(n: number): string {
  if (!(n > 0)) return "0";
  if (n >= 1) return n.toFixed(2);
  if (n < 5e-7) return "<0.000001";
  const digits = Math.min(7, 1 - Math.floor(Math.log10(n)));
  return n.toFixed(digits).replace(/0+$/, "").replace(/\.$/, "");
}

export function priceRange(low: number, high: number): string {
  const a = dollars(low);
  const b = dollars(high);
  return a === b ? "$" + a : `$${a}–${b}`;
}

export type SendDecision = { send: true } | { send: false; reason: string };

export class SourcePreview {
  private readonly box = $("source-preview");
  private readonly choice = $("unsaved-choice");
  private project: string | null = null;
  private data: ContextPreview | null = null;
  private timer = 0;
  private seq = 0;
  private shownUnsaved: string | null = null;
  private choosing: ((answer: "save" | "send" | "cancel") => void) | null = null;

  constructor(private readonly hooks: PreviewHooks) {
    const answer = (a: "save" | "send" | "cancel") => () => this.choosing?.(a);
    $("save-and-send").addEventListener("click", answer("save"));
    $("send-unsaved").addEventListener("click", answer("send"));
    $("cancel-send").addEventListener("click", answer("cancel"));
  }

  // The shown project changed (null: none); its files are asked for when
  // its tree loads.
  show(project: string | null): void {
    this.project = project;
    this.data = null;
    this.seq++;
    this.choosing?.("cancel");
    this.box.textContent = "";
    this.box.hidden = project === null;
  }

  // The prompt or the files changed: ask again once the changes pause.
  schedule(): void {
    window.clearTimeout(this.timer);
    if (this.project) this.timer = window.setTimeout(() => void this.refresh(), DEBOUNCE_MS);
  }

  // Asks the server now; answers that arrive after a newer question are dropped.
  async refresh(): Promise<ContextPreview | null> {
    window.clearTimeout(this.timer);
    const project = this.project;
    if (!project) return null;
    const seq = ++this.seq;
    try {
      const data = await api<ContextPreview>("POST", projectUrl(project, "/context_preview"), {
        prompt: this.hooks.prompt(),
        context: this.hooks.context(),
      });
      if (seq !== this.seq || project !== this.project) return null;
      this.data = data;
      this.render();
      return data;
    } catch (e) {
      if (seq !== this.seq || project !== this.project) return null;
      this.data = null;
      this.box.textContent = "";
      this.box.append(h("p", { class: "preview-note", text: "⚠️ What goes to the model is not known: " + errorText(e), data: { kind: "warn" } }));
      return null;
    }
  }

  // The editor's text changed: the line is drawn again only when that
  // changes the unsaved mark (a live region should not speak at every key).
  editorChanged(): void {
    if (this.project && this.hooks.unsaved(this.project) !== this.shownUnsaved) this.render();
  }

  // Draws the last answer again, with the editor's unsaved mark as it is now.
  render(): void {
    const data = this.data;
    const project = this.project;
    if (!data || !project) return;
    const unsaved = this.hooks.unsaved(project);
    this.shownUnsaved = unsaved;
    const line = h("p", { class: "preview-line" }, h("span", { class: "label", text: "Sent with the prompt: " }));
    const items: Node[][] = [];
    for (const f of data.files) {
      const item: Node[] = [h("span", { class: "file", text: f.path })];
      if (f.path === unsaved) item.push(h("span", { class: "unsaved", text: " (unsaved)" }));
      items.push(item);
    }
    for (const f of data.left_out) {
      const mark = SHOWN_REASONS[f.reason];
      if (!mark) continue;
      const name = mark === "left out" ? h("s", { class: "file left-out", text: f.path }) : h("span", { class: "file", text: f.path });
      items.push([name, h("span", { class: "mark", text: ` (${mark})` })]);
    }
    if (!items.length) line.append("no project files");
    items.forEach((item, i) => {
      if (i) line.append(", ");
      line.append(...item);
    });
    line.append(
      h("span", { class: "figures", text: ` · ≈ ${data.input_tokens.toLocaleString("en-US")} tokens in · ≈ ${priceRange(data.price_low, data.price_high)}` }),
    );
    this.box.textContent = "";
    this.box.append(line);
    if (data.refusal) this.box.append(h("p", { class: "preview-note", text: data.refusal, data: { kind: "error" } }));
    else if (data.warning) this.box.append(h("p", { class: "preview-note", text: data.warning, data: { kind: "warn" } }));
  }

  // Before a generation of the shown project is sent: a fresh preview, then
  // its refusal, or the offer to save a file with unsaved edits that goes
  // along. Without an answer from the server the generation is sent and the
  // server decides.
  async beforeSend(project: string): Promise<SendDecision> {
    if (this.choosing) return { send: false, reason: "" };
    // An answer overtaken by a newer question leaves the newer one.
    const data = (await this.refresh()) ?? (project === this.project ? this.data : null);
    if (!data || project !== this.project) return { send: true };
    if (data.refusal) return { send: false, reason: data.refusal };
    const unsaved = this.hooks.unsaved(project);
    if (!unsaved || !data.files.some((f) => f.path === unsaved)) return { send: true };
    const answer = await this.ask(unsaved);
    if (answer === "cancel") return { send: false, reason: "" };
    if (answer === "save" && !(await this.hooks.save()))
      return { send: false, reason: `❌ ${unsaved} was not saved; nothing was sent.` };
    return { send: true };
  }

  private ask(path: string): Promise<"save" | "send" | "cancel"> {
    $("unsaved-choice-text").textContent = `${path} has unsaved edits: the model sees the version on disk unless it is saved first.`;
    this.choice.hidden = false;
    ($("save-and-send") as HTMLButtonElement).focus();
    return new Promise((resolve) => {
      this.choosing = (answer) => {
        this.choosing = null;
        this.choice.hidden = true;
        resolve(answer);
      };
    });
  }
}
