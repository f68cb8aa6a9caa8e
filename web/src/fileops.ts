// The file tree's actions: new file, new folder, rename or move, delete, and
// upload (with the button or by dropping files on the list). They work on
// the entry chosen in the tree (a folder, or the folder of a chosen file, for
// new files and uploads). The server checks every name and place and records
// each change in the history, so a removal can be taken back from there.
import { api, HttpError, projectUrl } from "./api";
import { $, errorText, formatBytes, setStatus } from "./dom";
import { folderOf, type ChosenEntry, type FileTree } from "./tree";

// The largest file the server takes into a project.
export const MAX_UPLOAD_BYTES = 16 * 1024 * 1024;

export interface FileActionDeps {
  project: () => string | null;
  tree: FileTree;
  reload: () => Promise<void>;
  log: (text: string) => void;
  // The editor's file, and what to do when it moved or went away.
  openPath: () => string | null;
  moved: (from: string, to: string) => void;
  removed: (path: string) => void;
}

const join = (folder: string, name: string) => (folder ? folder + "/" + name : name);
// Whether `path` is `folder` or lies inside it (either separator).
const within = (path: string, folder: string) =>
  path === folder || path.startsWith(folder + "/") || path.startsWith(folder + "\\");

export class FileActions {
  private busy = false;

  constructor(private readonly deps: FileActionDeps) {
    $("new-file").addEventListener("click", () => void this.create("file"));
    $("new-folder").addEventListener("click", () => void this.create("folder"));
    $("rename-entry").addEventListener("click", () => void this.rename());
    $("delete-entry").addEventListener("click", () => void this.remove());
    const input = $<HTMLInputElement>("upload-input");
    $("upload-files").addEventListener("click", () => input.click());
    input.addEventListener("change", () => {
      const files = [...(input.files ?? [])];
      input.value = "";
      void this.upload(files, this.targetFolder());
    });
    this.watchDrops();
    this.update(null);
  }

  // Enables the actions that need a chosen entry.
  update(chosen: ChosenEntry | null): void {
    const usable = chosen !== null && !chosen.record;
    $<HTMLButtonElement>("rename-entry").disabled = !usable || this.busy;
    $<HTMLButtonElement>("delete-entry").disabled = !usable || this.busy;
    for (const id of ["new-file", "new-folder", "upload-files"]) $<HTMLButtonElement>(id).disabled = this.busy;
  }

  // The folder new entries go into: the chosen folder, or the chosen file's.
  private targetFolder(): string {
    const chosen = this.deps.tree.chosen;
    if (!chosen || chosen.record) return "";
    return chosen.type === "dir" ? chosen.path : folderOf(chosen.path);
  }

  private status(text: string, kind: "" | "error" | "ok" | "busy" = ""): void {
    setStatus($("tree-status"), text, kind);
  }

  // Runs one change with the actions held, reports its outcome and reloads the tree.
  private async run(change: (project: string) => Promise<string>): Promise<void> {
    const project = this.deps.project();
    if (!project || this.busy) return;
    this.busy = true;
    this.update(this.deps.tree.chosen);
    let outcome: [string, "ok" | "error"];
    try {
      const done = await change(project);
      outcome = [done ? "✅ " + done : "", "ok"];
    } catch (e) {
      outcome = ["❌ " + errorText(e), "error"];
    }
    this.busy = false;
    // The reload clears the list's status line: the outcome is said after it.
    if (project === this.deps.project()) await this.deps.reload();
    this.update(this.deps.tree.chosen);
    if (project === this.deps.project()) this.status(...outcome);
  }

  private warn(answer: { warning?: string }): void {
    if (answer.warning) this.deps.log(answer.warning);
  }

  private async create(kind: "file" | "folder"): Promise<void> {
    const folder = this.targetFolder();
    const where = folder ? ` in ${folder}` : "";
    const name = prompt(kind === "file" ? `Name of the new file${where}:` : `Name of the new folder${where}:`, "");
    if (!name?.trim()) return;
    const path = join(folder, name.trim());
    await this.run(async (project) => {
      const answer = await api<{ path: string; warning?: string }>("POST", projectUrl(project, "/files/new"), { path, kind });
      this.warn(answer);
      this.deps.tree.expand(kind === "folder" ? path : folderOf(path));
      this.deps.log(`${kind === "file" ? "📄 New file" : "📁 New folder"} ${path}`);
      return `Made ${path}`;
    });
  }

  private async rename(): Promise<void> {
    const chosen = this.deps.tree.chosen;
    if (!chosen || chosen.record) return;
    const to = prompt(`New name or place of ${chosen.path} (a path from the project folder):`, chosen.path.replace(/\\/g, "/"));
    if (!to?.trim() || to.trim() === chosen.path) return;
    const target = to.trim();
    await this.run(async (project) => {
      const answer = await api<{ path: string; warning?: string }>("POST", projectUrl(project, "/files/rename"), {
        from: chosen.path,
        to: target,
      });
      this.warn(answer);
      this.deps.tree.expand(folderOf(target));
      this.deps.tree.choose({ ...chosen, path: answer.path });
      const open = this.deps.openPath();
      if (open && within(open, chosen.path)) this.deps.moved(open, answer.path + open.slice(chosen.path.length));
      this.deps.log(`✏️ Renamed ${chosen.path} to ${answer.path}`);
      return `Renamed to ${answer.path}`;
    });
  }

  private async remove(): Promise<void> {
    const chosen = this.deps.tree.chosen;
    if (!chosen || chosen.record) return;
    const what = chosen.type === "dir" ? `the folder ${chosen.path} with everything in it` : chosen.path;
    const main = chosen.path === "main.py" ? " main.py is the program that Run starts and Build packs." : "";
    if (!confirm(`Delete ${what}?${main} The history keeps it, so it can be restored from there.`)) return;
    await this.run(async (project) => {
      const answer = await api<{ warning?: string }>("POST", projectUrl(project, "/files/delete"), { path: chosen.path });
      this.warn(answer);
      const open = this.deps.openPath();
      if (open && within(open, chosen.path)) this.deps.removed(open);
      this.deps.tree.choose(null);
      this.deps.log(`🗑️ Deleted ${chosen.path}`);
      return `Deleted ${chosen.path}`;
    });
  }

  // Sends the files one by one into `folder`; a file that exists is replaced
  // only when the user agrees.
  async upload(files: File[], folder: string): Promise<void> {
    if (!files.length) return;
    await this.run(async (project) => {
      let sent = 0;
      const failed: string[] = [];
      for (const [i, file] of files.entries()) {
        const path = join(folder, file.name);
        if (file.size > MAX_UPLOAD_BYTES) {
          failed.push(`${file.name}: ${formatBytes(file.size)} is more than the 16 MiB a project file may have`);
          continue;
        }
        this.status(`Uploading ${i + 1} of ${files.length}: ${file.name} (${formatBytes(file.size)})…`, "busy");
        try {
          let answer = await sendFile(project, path, file, false);
          if (answer === "exists") {
            if (!confirm(`${path} already exists. Replace it?`)) continue;
            answer = await sendFile(project, path, file, true);
          }
          if (typeof answer === "object") this.warn(answer);
          sent++;
          this.deps.log(`⬆️ Uploaded ${path} (${formatBytes(file.size)})`);
          if (this.deps.openPath() === path) this.deps.moved(path, path);
        } catch (e) {
          failed.push(`${file.name}: ${errorText(e)}`);
        }
      }
      this.deps.tree.expand(folder);
      for (const f of failed) this.deps.log("❌ Not uploaded: " + f);
      if (failed.length) throw new Error(`${failed.length} of ${files.length} not uploaded. ${failed[0]}`);
      return sent ? `Uploaded ${sent} file${sent === 1 ? "" : "s"}` : "";
    });
  }

  // Files dropped on the list go into the folder they are dropped on (or the
  // folder of the file they are dropped on; the top elsewhere).
  private watchDrops(): void {
    const zone = $("tree-drop");
    const carriesFiles = (e: DragEvent) => [...(e.dataTransfer?.types ?? [])].includes("Files");
    const folderAt = (target: EventTarget | null): string => {
      const entry = target instanceof Element ? target.closest<HTMLButtonElement>("#file-tree button.entry") : null;
      if (!entry?.dataset.path) return "";
      return entry.classList.contains("dir") ? entry.dataset.path : folderOf(entry.dataset.path);
    };
    let marked: Element | null = null;
    const mark = (target: EventTarget | null) => {
      const entry = target instanceof Element ? target.closest("#file-tree button.entry.dir") : null;
      if (entry === marked) return;
      marked?.classList.remove("drop-target");
      entry?.classList.add("drop-target");
      marked = entry;
    };
    const end = () => {
      zone.classList.remove("drop-target");
      mark(null);
    };
    zone.addEventListener("dragover", (e) => {
      if (!carriesFiles(e) || !this.deps.project()) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "copy";
      zone.classList.add("drop-target");
      mark(e.target);
    });
    zone.addEventListener("dragleave", (e) => {
      if (!(e.relatedTarget instanceof Node) || !zone.contains(e.relatedTarget)) end();
    });
    zone.addEventListener("drop", (e) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      end();
      // A dropped folder arrives as an entry that cannot be read: its upload fails and says so.
      const files = [...(e.dataTransfer?.files ?? [])];
      void this.upload(files, folderAt(e.target));
    });
  }
}

type UploadAnswer = { path: string; warning?: string } | "exists";

async function sendFile(project: string, path: string, file: File, replace: boolean): Promise<UploadAnswer> {
  const url = projectUrl(project, "/files/upload?path=" + encodeURIComponent(path) + (replace ? "&replace=1" : ""));
  const res = await fetch(url, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/octet-stream", Accept: "application/json" },
    body: file,
  });
  const data = (res.headers.get("Content-Type") ?? "").startsWith("application/json") ? await res.json() : null;
  if (res.status === 409 && !replace && !/is a folder/.test(String(data?.detail))) return "exists";
  if (!res.ok) throw new HttpError(res.status, typeof data?.detail === "string" ? data.detail : `HTTP ${res.status}`);
  return data as { path: string; warning?: string };
}
