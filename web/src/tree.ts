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
  private openPath: string | null = null;

  constructor(
    private readonly list: HTMLElement,
    private readonly records: HTMLElement,
    private readonly handlers: TreeHandlers,
  ) {}

  async load(project: string): Promise<void> {
    const [entries, info] = await Promise.all([
      api<TreeEntry[]>("GET", projectUrl(project, "/files")),
      api<FileInfo[]>("GET", projectUrl(project, "/files_info")),
    ]);
    this.info = new Map(info.map((i) => [i.path, i]));
    const nodes = buildTree(entries);
    this.list.textContent = "";
    this.records.textContent = "";
    const user = nodes.filter((n) => !(n.type === "file" && isRecord(n.name)));
    const records = nodes.filter((n) => n.type === "file" && isRecord(n.name));
    this.render(this.list, user, false);
    this.render(this.records, records, true);
    this.list.dataset.empty = String(user.length === 0);
    this.records.dataset.empty = String(records.length === 0);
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

  clear(): void {
    this.list.textContent = "";
    this.records.textContent = "";
    this.openPath = null;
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
        const sub = h("ul", { attrs: { role: "group" } });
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
        button.addEventListener("click", () => {
          if (!filled) {
            this.render(sub, node.children ?? [], readOnly);
            filled = true;
          }
          sub.hidden = !sub.hidden;
          button.setAttribute("aria-expanded", String(!sub.hidden));
        });
        container.append(h("li", {}, button, sub));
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
          if (binary) this.handlers.openBinary(node.path, info?.size ?? 0);
          else this.handlers.openText(node.path, readOnly);
        });
        container.append(h("li", {}, button));
      }
    }
  }
}
