// The project's file tree. The project's own records are listed apart from
// the user's files; binary files are marked and never opened as text.
// Folders are filled in when first opened (a .venv holds thousands of files).
// Every entry is a button, so the keyboard reaches and operates all of them.
import { api, projectUrl, type FileInfo, type TreeEntry } from "./api";
import { h } from "./dom";

export const RECORDS = new Set(["vintrel.json", "vintrel.log", "context.txt", "prompts.log", "chat_history.jsonl"]);
// The project log's rotated copies (vintrel.log.1, ...) are records too.
export const isRecord = (name: string): boolean => RECORDS.has(name) || /^vintrel\.log\.\d+$/.test(name);

interface Node extends TreeEntry {
  children: Node[] | null;
}

export interface TreeHandlers {
  openText: (path: string, readOnly: boolean) => void;
  openBinary: (path: string, size: number) => void;
  // The entry the file actions work on changed.
  chosen?: (entry: ChosenEntry | null) => void;
}

// The entry last clicked in the tree: the file actions (rename, delete, and
// new files and uploads into a folder) work on it.
export interface ChosenEntry {
  path: string;
  type: "dir" | "file";
  record: boolean;
}

// The folder part of a tree path ("" at the top); tree paths use the
// server's separator.
export function folderOf(path: string): string {
  const at = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return at < 0 ? "" : path.slice(0, at);
}

function buildTree(entries: TreeEntry[]): Node[] {
  const root: Node[] = [];
  const folders = new Map<string, Node[]>([["", root]]);
  for (const e of entries) {
    const parentPath = e.path.length > e.name.length ? e.path.slice(0, e.path.length - e.name.length - 1) : "";
    const node: Node = { ...e, children: e.type === "dir" ? [] : null };
    (folders.get(parentPath) ?? root).push(node);
    if (node.children) folders.set(e.path, node.children);
  }
  return root;
}

export class FileTree {
  private info = new Map<string, FileInfo>();
  private entries = new Set<string>(); // every path of the tree, folders included
  private openPath: string | null = null;
  // Folders opened by the user, opened again when the tree is drawn anew.
  private expanded = new Set<string>();
  private chosenEntry: ChosenEntry | null = null;
  private loads = 0; // counts loads and clears: an older load's answer is dropped

  constructor(
    private readonly list: HTMLElement,
    private readonly records: HTMLElement,
    private readonly handlers: TreeHandlers,
  ) {}

  async load(project: string): Promise<void> {
    const load = ++this.loads;
    const [entries, info] = await Promise.all([
      api<TreeEntry[]>("GET", projectUrl(project, "/files")),
      api<FileInfo[]>("GET", projectUrl(project, "/files_info")),
    ]);
    // A newer load or a clear (another project shown) came meanwhile.
    if (load !== this.loads) return;
    this.info = new Map(info.map((i) => [i.path, i]));
    this.entries = new Set(entries.map((e) => e.path));
    const nodes = buildTree(entries);
    this.list.textContent = "";
    this.records.textContent = "";
    const user = nodes.filter((n) => !(n.type === "file" && isRecord(n.name)));
    const records = nodes.filter((n) => n.type === "file" && isRecord(n.name));
    this.render(this.list, user, false);
    this.render(this.records, records, true);
    this.list.dataset.empty = String(user.length === 0);
    this.records.dataset.empty = String(records.length === 0);
    // The chosen entry may be gone (renamed, removed elsewhere).
    const chosen = this.chosenEntry;
    if (chosen && !this.entries.has(chosen.path)) this.choose(null);
    else this.showChosen();
  }

  get chosen(): ChosenEntry | null {
    return this.chosenEntry;
  }

  // Makes `entry` the one the file actions work on.
  choose(entry: ChosenEntry | null): void {
    this.chosenEntry = entry;
    this.showChosen();
    this.handlers.chosen?.(entry);
  }

  // Shows a folder's entries (and the folders above it).
  expand(path: string): void {
    for (let i = 0; i <= path.length; i++)
      if (i === path.length || path[i] === "/" || path[i] === "\\") this.expanded.add(path.slice(0, i));
  }

  private showChosen(): void {
    const path = this.chosenEntry?.path;
    for (const b of document.querySelectorAll<HTMLButtonElement>("#files-pane button.entry"))
      b.classList.toggle("chosen", b.dataset.path === path);
  }

  has(path: string): boolean {
    return this.info.has(path);
  }

  // Every file of the project (binary ones included), by path.
  paths(): string[] {
    return [...this.info.keys()];
  }

  // A project record (at the top, read-only in the editor).
  isRecord(path: string): boolean {
    return RECORDS.has(path);
  }

  // Forgets the shown project's files (quick open and the traceback links
  // ask for them) until the next load.
  clear(): void {
    this.loads++;
    this.info = new Map();
    this.entries = new Set();
    this.list.textContent = "";
    this.records.textContent = "";
    this.openPath = null;
    this.expanded.clear();
    this.choose(null);
  }

  markOpen(path: string | null): void {
    this.openPath = path;
    for (const b of document.querySelectorAll<HTMLButtonElement>("#files-pane button.entry.file")) {
      const open = b.dataset.path === path;
      b.classList.toggle("open", open);
      if (open) b.setAttribute("aria-current", "true");
      else b.removeAttribute("aria-current");
    }
  }

  private render(container: HTMLElement, nodes: Node[], readOnly: boolean): void {
    for (const node of nodes) {
      if (node.children) {
        const sub = h("ul");
        sub.hidden = true;
        let filled = false;
        const button = h("button", {
          type: "button",
          class: "entry dir",
          text: node.name,
          title: node.path,
          attrs: { "aria-expanded": "false" },
          data: { path: node.path },
        });
        const toggle = (open: boolean) => {
          if (!filled) {
            this.render(sub, node.children ?? [], readOnly);
            filled = true;
          }
          sub.hidden = !open;
          button.setAttribute("aria-expanded", String(open));
          if (open) this.expanded.add(node.path);
          else this.expanded.delete(node.path);
        };
        button.addEventListener("click", () => {
          toggle(sub.hidden);
          this.choose({ path: node.path, type: "dir", record: false });
        });
        container.append(h("li", {}, button, sub));
        if (this.expanded.has(node.path)) toggle(true);
      } else {
        const info = this.info.get(node.path);
        const binary = info?.binary ?? false;
        const button = h("button", {
          type: "button",
          class: "entry file" + (binary ? " binary" : "") + (node.path === this.openPath ? " open" : ""),
          title: node.path,
          data: { path: node.path },
        });
        button.append(h("span", { class: "name", text: node.name }));
        if (binary) button.append(h("span", { class: "badge", text: "binary" }));
        button.addEventListener("click", () => {
          this.choose({ path: node.path, type: "file", record: readOnly });
          if (binary) this.handlers.openBinary(node.path, info?.size ?? 0);
          else this.handlers.openText(node.path, readOnly);
        });
        container.append(h("li", {}, button));
      }
    }
  }
}
