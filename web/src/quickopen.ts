// Ctrl+P: a small dialog that opens a file of the project by a part of its
// name. Matches are the project's files whose path holds every word typed
// (any case), the ones whose name starts with the first word first; the
// virtual environment and caches are left out unless the words name them.
import { $, h, setStatus } from "./dom";

const SHOWN = 50;
const HIDDEN_DIRS = /(^|\/)(\.venv|__pycache__|build|dist)\//;

export function matchFiles(paths: string[], query: string): string[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const hiddenAsked = words.some((w) => HIDDEN_DIRS.test(w + "/") || w.startsWith(".venv") || w.startsWith("__pycache__"));
  const found = paths.filter((p) => {
    if (!hiddenAsked && HIDDEN_DIRS.test(p)) return false;
    const lower = p.toLowerCase();
    return words.every((w) => lower.includes(w));
  });
  const first = words[0] ?? "";
  const name = (p: string) => p.slice(p.lastIndexOf("/") + 1).toLowerCase();
  const rank = (p: string) => (first && name(p).startsWith(first) ? 0 : first && name(p).includes(first) ? 1 : 2);
  return found.sort((a, b) => rank(a) - rank(b) || a.split("/").length - b.split("/").length || a.localeCompare(b));
}

export class QuickOpen {
  private readonly dialog = $("open-file-dialog") as HTMLDialogElement;
  private readonly filter = $("open-file-filter") as HTMLInputElement;
  private readonly list = $("open-file-list");
  private matches: string[] = [];

  constructor(
    private readonly files: () => string[],
    private readonly open: (path: string) => void,
  ) {
    $("close-open-file").addEventListener("click", () => this.dialog.close());
    this.filter.addEventListener("input", () => this.render());
    this.filter.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        if (this.matches.length) this.choose(this.matches[0]);
      } else if (e.key === "ArrowDown") {
        e.preventDefault();
        this.list.querySelector("button")?.focus();
      }
    });
    // Arrow keys move through the matches; from the first, up goes back to the filter.
    this.list.addEventListener("keydown", (e) => {
      const buttons = [...this.list.querySelectorAll("button")];
      const i = buttons.indexOf(document.activeElement as HTMLButtonElement);
      if (i < 0 || (e.key !== "ArrowDown" && e.key !== "ArrowUp")) return;
      e.preventDefault();
      if (e.key === "ArrowUp" && i === 0) this.filter.focus();
      else buttons[Math.max(0, Math.min(buttons.length - 1, i + (e.key === "ArrowDown" ? 1 : -1)))].focus();
    });
  }

  show(): void {
    this.filter.value = "";
    this.render();
    if (!this.dialog.open) this.dialog.showModal();
    this.filter.focus();
  }

  private choose(path: string): void {
    this.dialog.close();
    this.open(path);
  }

  private render(): void {
    const all = this.files();
    this.matches = matchFiles(all, this.filter.value);
    this.list.textContent = "";
    for (const path of this.matches.slice(0, SHOWN)) {
      const slash = path.lastIndexOf("/");
      const b = h(
        "button",
        { type: "button", class: "entry file", data: { path }, onClick: () => this.choose(path) },
        h("span", { class: "name", text: path.slice(slash + 1) }),
      );
      if (slash > 0) b.append(h("span", { class: "muted small", text: path.slice(0, slash) }));
      this.list.append(h("li", {}, b));
    }
    const n = this.matches.length;
    setStatus(
      $("open-file-status"),
      !all.length ? "No project is open." : n === 0 ? "No file matches." : n > SHOWN ? `${n} files match; the first ${SHOWN} are shown.` : `${n} file${n === 1 ? "" : "s"}. Enter opens the first.`,
    );
  }
}
