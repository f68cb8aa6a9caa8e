// The project's history beside the prompt: every generation, fix, save,
// restore and outside change, newest first, with its prompt, time, changed
// files, tokens and price. An entry's changes open in a dialog (one merge
// view per file). "Undo" on the newest generation puts back the entry before
// it; "Restore" puts back any older entry. Both go over the command channel
// ("restore", ending with DONE_RESTORE) so the installer's messages stream to
// the output panel; the panel's controls stay disabled until the marker.
import type { EditorView } from "@codemirror/view";
import { api, projectUrl } from "./api";
import { Activity } from "./activity";
import { Command } from "./channel";
import { $, errorText, formatCost, h, setStatus } from "./dom";
import { classify } from "./messages";

export interface HistoryFile {
  path: string;
  status: string;
}
export interface HistoryEntry {
  id: string;
  parent: string | null;
  time: string;
  kind: string;
  prompt: string;
  model: string;
  prompt_tokens: number;
  completion_tokens: number;
  price: number;
  files: HistoryFile[];
  // All the files changed; "files" lists the first of them only.
  file_count?: number;
  // Files left out of the entry (too large to record), each with its size.
  skipped?: string[];
  file?: string;
  restored_from?: string;
}
interface EntryDiff {
  id: string;
  // "note": the server cut or left out this file's diff (too large), and says so.
  files: { path: string; old_path: string; status: string; binary: boolean; diff: string; note?: string }[];
}

const KIND_LABEL: Record<string, string> = {
  generate: "Generation",
  fix: "Fix",
  save: "Saved",
  file: "File change", // new, renamed, deleted or uploaded in the file list
  restore: "Restore",
  outside: "Outside change",
  initial: "Initial",
};
const STATUS_SIGN: Record<string, string> = { added: "A", modified: "M", deleted: "D", renamed: "R" };

// CodeMirror's diff view comes with the first diff shown.
let diffModule: Promise<typeof import("./diffview")> | null = null;
const loadDiffView = () => (diffModule ??= import("./diffview"));

const short = (id: string) => id.slice(0, 8);
// Entries asked for at a time; the server answers one page per request.
const PAGE = 100;
const isGeneration = (e: HistoryEntry) => e.kind === "generate" || e.kind === "fix";

export interface HistoryHooks {
  log: (text: string) => void;
  // Called once the files are back (DONE_RESTORE), to refresh the tree and editor.
  restored: (project: string) => Promise<void>;
  // Whatever else disables or enables with a restore (the prompt's buttons).
  changed: () => void;
}

export class HistoryPanel {
  private project: string | null = null;
  private entries: HistoryEntry[] = [];
  private restoringProject: string | null = null;
  private blocked = false; // a generation or fix of the project is running
  private loadSeq = 0;
  private more = false; // older entries than those shown exist (maybe)
  private diffViews: EditorView[] = [];
  private shown: HistoryEntry | null = null;
  private readonly activity = new Activity($("history-status"));
  private readonly list = $("history-list");
  private readonly dialog = $("diff-dialog") as HTMLDialogElement;

  constructor(private readonly hooks: HistoryHooks) {
    $("close-diff").addEventListener("click", () => this.dialog.close());
    this.dialog.addEventListener("close", () => this.closeDiff());
    $("refresh-history").addEventListener("click", () => void this.reload());
    $("older-history").addEventListener("click", () => void this.loadOlder());
  }

  // True while a restore of `project` runs.
  restoring(project: string): boolean {
    return this.restoringProject === project;
  }

  // A generation or fix of the shown project runs: no restore meanwhile.
  setBlocked(blocked: boolean): void {
    if (this.blocked === blocked) return;
    this.blocked = blocked;
    this.updateButtons();
  }

  async load(project: string | null): Promise<void> {
    if (project !== this.project) {
      this.project = project;
      this.entries = [];
      this.more = false;
      $("older-history").hidden = true;
      this.list.textContent = "";
      if (!this.restoringProject) this.activity.stop();
      setStatus($("history-status"), "");
      if (this.dialog.open) this.dialog.close();
    }
    await this.reload();
  }

  async reload(): Promise<void> {
    const project = this.project;
    if (!project) return;
    const seq = ++this.loadSeq;
    let entries: HistoryEntry[];
    try {
      entries = await api<HistoryEntry[]>("GET", projectUrl(project, `/history?limit=${PAGE}`));
    } catch (e) {
      if (seq === this.loadSeq) setStatus($("history-status"), "❌ " + errorText(e), "error");
      return;
    }
    if (seq !== this.loadSeq || project !== this.project) return;
    this.entries = entries;
    this.more = entries.length === PAGE;
    this.render();
  }

  // The next page of older entries, added below those shown.
  private async loadOlder(): Promise<void> {
    const project = this.project;
    const last = this.entries[this.entries.length - 1];
    if (!project || !last) return;
    const seq = ++this.loadSeq;
    let entries: HistoryEntry[];
    try {
      entries = await api<HistoryEntry[]>("GET", projectUrl(project, `/history?limit=${PAGE}&before=${encodeURIComponent(last.id)}`));
    } catch (e) {
      if (seq === this.loadSeq) setStatus($("history-status"), "❌ " + errorText(e), "error");
      return;
    }
    if (seq !== this.loadSeq || project !== this.project) return;
    const first = this.entries.length;
    this.entries = this.entries.concat(entries);
    this.more = entries.length === PAGE;
    entries.forEach((entry, i) => this.list.append(this.item(entry, first + i)));
    $("older-history").hidden = !this.more;
    this.updateButtons();
  }

  private render(): void {
    this.list.textContent = "";
    $("history-empty").hidden = this.entries.length > 0;
    this.entries.forEach((entry, index) => this.list.append(this.item(entry, index)));
    $("older-history").hidden = !this.more;
    this.updateButtons();
  }

  private describe(entry: HistoryEntry): string {
    if (entry.kind === "save" && entry.file) return `Saved ${entry.file}`;
    if (entry.kind === "file" && entry.prompt) return entry.prompt;
    if (entry.kind === "restore" && entry.restored_from) return `Restored ${this.version(entry.restored_from)}`;
    return KIND_LABEL[entry.kind] ?? entry.kind;
  }

  // An entry named for the user: what it was and when, with its prompt when
  // it has one ("the generation “Add a menu” of 2026-12-15 20:01:02").
  private version(id: string): string {
    const from = this.entries.find((e) => e.id === id);
    if (!from) return `the version ${short(id)}`;
    const what = from.kind === "initial" ? "initial version" : (KIND_LABEL[from.kind] ?? from.kind).toLowerCase();
    const prompt = from.prompt.length > 40 ? from.prompt.slice(0, 39) + "…" : from.prompt;
    if (from.kind === "save" && from.file) return `the save of ${from.file} of ${from.time}`;
    return `the ${what}${prompt ? ` “${prompt}”` : ""} of ${from.time}`;
  }

  private item(entry: HistoryEntry, index: number): HTMLLIElement {
    const title = this.describe(entry);
    const head = h(
      "div",
      { class: "history-head" },
      h("span", { class: "kind", text: title, data: { kind: entry.kind } }),
      h("time", { text: entry.time, attrs: { datetime: entry.time.replace(" ", "T") } }),
    );
    const li = h("li", { class: "history-entry", data: { id: entry.id } }, head);
    if (entry.prompt && entry.kind !== "file") li.append(h("p", { class: "prompt", text: entry.prompt, title: entry.prompt }));
    if (entry.files.length) {
      const files = h("ul", { class: "history-files", attrs: { "aria-label": "Changed files" } });
      for (const f of entry.files.slice(0, 6))
        files.append(h("li", { title: f.status }, h("span", { class: "sign", text: STATUS_SIGN[f.status] ?? "?", data: { status: f.status } }), " " + f.path));
      const count = entry.file_count ?? entry.files.length;
      if (count > 6) files.append(h("li", { class: "muted", text: `and ${count - 6} more` }));
      li.append(files);
    } else {
      li.append(h("p", { class: "muted small", text: "No file changed" }));
    }
    if (entry.skipped?.length)
      li.append(h("p", { class: "muted small", text: `⚠️ Not recorded (too large): ${entry.skipped.join(", ")}` }));
    if (isGeneration(entry)) {
      const tokens = `${entry.prompt_tokens} + ${entry.completion_tokens} tokens`;
      li.append(h("p", { class: "muted small", text: `${tokens} · ${formatCost(entry.price)}${entry.model ? " · " + entry.model : ""}` }));
    }
    const buttons = h("div", { class: "buttons" });
    buttons.append(
      h("button", {
        type: "button",
        class: "small",
        text: "Changes",
        attrs: { "aria-label": `Changes of ${title}, ${entry.time}` },
        data: { action: "diff" },
        onClick: () => void this.openDiff(entry),
      }),
    );
    if (index === 0 && isGeneration(entry) && entry.parent) {
      buttons.append(
        h("button", {
          type: "button",
          class: "small",
          text: "Undo",
          attrs: { "aria-label": `Undo ${title}, ${entry.time}` },
          data: { action: "undo" },
          onClick: () => this.restore(entry.parent as string, `Undoing ${this.version(entry.id)}`, `Undid ${this.version(entry.id)}`),
        }),
      );
    }
    if (index > 0) {
      buttons.append(
        h("button", {
          type: "button",
          class: "small",
          text: "Restore",
          attrs: { "aria-label": `Restore the project as it was after ${title}, ${entry.time}` },
          data: { action: "restore" },
          onClick: () => this.restore(entry.id, `Restoring ${this.version(entry.id)}`, `Restored ${this.version(entry.id)}`),
        }),
      );
    }
    li.append(buttons);
    return li;
  }

  private updateButtons(): void {
    const locked = this.blocked || this.restoringProject !== null;
    for (const b of document.querySelectorAll<HTMLButtonElement>("#history-list button[data-action=undo], #history-list button[data-action=restore], #diff-dialog button[data-action]"))
      b.disabled = locked;
  }

  // Restores entry `id`, showing `label` while it runs and `done` once it succeeded.
  restore(id: string, label: string, done: string): void {
    const project = this.project;
    if (!project || this.restoringProject || this.blocked) return;
    this.restoringProject = project;
    this.updateButtons();
    this.hooks.changed();
    const began = performance.now();
    this.activity.start(label, began);
    let lastError = "";
    const cmd = new Command(
      { command: "restore", project, id },
      {
        onLine: (text) => {
          this.hooks.log(text);
          const level = classify(text);
          if (level === "error") lastError = text;
          if (level === "step" && project === this.project) this.activity.start(text.replace(/\.\.\.$/, ""), began);
        },
      },
    );
    void cmd.done.then(async (end) => {
      this.restoringProject = null;
      if (project === this.project) {
        if (end.kind === "marker" && !lastError) this.activity.finish("✅ " + done, "ok");
        else if (end.kind === "lost") this.activity.finish("❌ The connection to Vintrel was lost.", "error");
        else this.activity.finish(end.kind === "marker" ? lastError : end.line, "error");
      }
      this.updateButtons();
      this.hooks.changed();
      if (this.dialog.open) this.dialog.close();
      await this.hooks.restored(project);
      if (project === this.project) await this.reload();
    });
  }

  private closeDiff(): void {
    for (const v of this.diffViews) v.destroy();
    this.diffViews = [];
    this.shown = null;
    $("diff-files").textContent = "";
  }

  private async openDiff(entry: HistoryEntry): Promise<void> {
    const project = this.project;
    if (!project) return;
    this.closeDiff();
    this.shown = entry;
    const title = this.describe(entry);
    $("diff-heading").textContent = `${title} · ${entry.time}`;
    $("diff-prompt").textContent = entry.prompt;
    $("diff-prompt").hidden = !entry.prompt;
    const actions = $("diff-actions");
    actions.textContent = "";
    const index = this.entries.findIndex((e) => e.id === entry.id);
    if (index === 0 && isGeneration(entry) && entry.parent)
      actions.append(h("button", { type: "button", text: "Undo", data: { action: "undo" }, onClick: () => this.restore(entry.parent as string, `Undoing ${this.version(entry.id)}`, `Undid ${this.version(entry.id)}`) }));
    if (index > 0)
      actions.append(h("button", { type: "button", text: "Restore this version", data: { action: "restore" }, onClick: () => this.restore(entry.id, `Restoring ${this.version(entry.id)}`, `Restored ${this.version(entry.id)}`) }));
    setStatus($("diff-status"), "Loading the changes…", "busy");
    if (!this.dialog.open) this.dialog.showModal();
    this.updateButtons();
    let data: EntryDiff;
    let diffView: typeof import("./diffview");
    try {
      [data, diffView] = await Promise.all([
        api<EntryDiff>("GET", projectUrl(project, `/history/${encodeURIComponent(entry.id)}/diff`)),
        loadDiffView().catch((e) => {
          diffModule = null; // tried again at the next diff
          throw e;
        }),
      ]);
    } catch (e) {
      if (this.shown === entry) setStatus($("diff-status"), "❌ " + errorText(e), "error");
      return;
    }
    if (this.shown !== entry) return;
    setStatus($("diff-status"), data.files.length ? "" : "No file changed in this entry.");
    const host = $("diff-files");
    for (const f of data.files) {
      const name = f.old_path && f.old_path !== f.path ? `${f.old_path} → ${f.path}` : f.path;
      const section = h(
        "section",
        { class: "diff-file", attrs: { "aria-label": `${name} (${f.status})` } },
        h("h3", {}, h("span", { class: "sign", text: STATUS_SIGN[f.status] ?? "?", data: { status: f.status } }), " " + name),
      );
      host.append(section);
      if (f.note) section.append(h("p", { class: "muted", text: "⚠️ " + f.note }));
      if (f.note && !f.diff) continue;
      if (f.binary) section.append(h("p", { class: "muted", text: "A binary file: its changes are not shown as text." }));
      else if (!/^@@ /m.test(f.diff)) section.append(h("p", { class: "muted", text: "No change to its text." }));
      else this.diffViews.push(diffView.showDiff(section, f.path, f.diff));
    }
  }
}
