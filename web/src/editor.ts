// The file editor: CodeMirror with Python highlighting, line numbers, search
// and Ctrl+S. It remembers the version (content hash) of the text it opened
// and sends it with every save, so the server refuses to overwrite a file
// that changed meanwhile. A change on disk is picked up: with no unsaved
// edits the editor reloads, otherwise it shows both versions and the user
// chooses. The look at the disk names the version it has (If-None-Match), so
// an unchanged file costs a bare 304, however large it is.
import { api, HttpError, projectUrl, type FileContent } from "./api";
import type { CodeView } from "./codeview";
import { $, errorText, formatBytes, setStatus } from "./dom";

// CodeMirror comes with the first file opened.
let codeModule: Promise<typeof import("./codeview")> | null = null;
const loadCode = () => (codeModule ??= import("./codeview"));

// The file as the server has it, or null when it still has `file.version`.
async function fetchIfChanged(file: OpenedFile): Promise<FileContent | null> {
  const res = await fetch(projectUrl(file.project, "/file?file=" + encodeURIComponent(file.path)), {
    headers: { Accept: "application/json", "If-None-Match": `"${file.version}"` },
    credentials: "same-origin",
    cache: "no-store",
  });
  if (res.status === 304) return null;
  const data = (res.headers.get("Content-Type") ?? "").startsWith("application/json") ? await res.json() : null;
  if (!res.ok) throw new HttpError(res.status, typeof data?.detail === "string" ? data.detail : `HTTP ${res.status}`);
  return data as FileContent;
}

export interface OpenedFile {
  project: string;
  path: string;
  version: string;
  readOnly: boolean;
}

export class FileEditor {
  private view: CodeView | null = null;
  private diskView: CodeView | null = null;
  private file: OpenedFile | null = null;
  private savedText = "";
  private diskCopy: FileContent | null = null; // the disk version while in conflict
  private checking = false;
  private diskCheck: Promise<void> = Promise.resolve();
  // A save under way, and how many have finished: a look at the disk that
  // overlaps a save would see the saved bytes as someone else's change.
  private saving = false;
  private saves = 0;
  private opens = 0; // counts opens and closes: only the newest open shows its file
  private saveQueue: Promise<void> = Promise.resolve();

  constructor(
    private readonly log: (text: string) => void,
    private readonly onChange: () => void,
  ) {
    $("save-file").addEventListener("click", () => void this.save());
    $("conflict-take-disk").addEventListener("click", () => this.takeDisk());
    $("conflict-keep-mine").addEventListener("click", () => this.keepMine());
  }

  get current(): OpenedFile | null {
    return this.file;
  }
  get dirty(): boolean {
    return this.view !== null && this.view.text() !== this.savedText;
  }
  get inConflict(): boolean {
    return this.diskCopy !== null;
  }

  close(): void {
    this.opens++; // an open still under way is no longer wanted
    this.view?.destroy();
    this.view = null;
    this.file = null;
    this.endConflict();
    $("editor-host").hidden = true;
    $("binary-note").hidden = true;
    $("editor-placeholder").hidden = false;
    $("editor-path").textContent = "No file open";
    setStatus($("editor-status"), "");
    this.update();
  }

  // Shows that a file is not text; the editor does not open it.
  showBinary(project: string, path: string, size: number): void {
    this.close();
    $("editor-placeholder").hidden = true;
    const note = $("binary-note");
    note.hidden = false;
    note.textContent = `${path} is a binary file (${formatBytes(size)}). It is not opened as text, so it cannot be damaged here.`;
    $("editor-path").textContent = path;
    void project;
  }

  async open(project: string, path: string, readOnly: boolean): Promise<void> {
    const opening = ++this.opens;
    let data: FileContent;
    try {
      data = await api<FileContent>("GET", projectUrl(project, "/file?file=" + encodeURIComponent(path)));
    } catch (e) {
      if (opening !== this.opens) return;
      setStatus($("editor-status"), "❌ " + errorText(e), "error");
      this.log(`❌ Could not open ${path}: ${errorText(e)}`);
      return;
    }
    if (opening !== this.opens) return;
    if (data.binary) {
      this.showBinary(project, path, data.size);
      return;
    }
    let code: typeof import("./codeview");
    try {
      code = await loadCode();
    } catch (e) {
      codeModule = null; // tried again at the next open
      setStatus($("editor-status"), "❌ The editor could not be loaded: " + errorText(e), "error");
      return;
    }
    // The editor let go meanwhile (another project shown, the project
    // deleted) or a newer open came: this file is no longer wanted here.
    if (opening !== this.opens) return;
    this.close();
    this.file = { project, path, version: data.version, readOnly };
    this.savedText = data.content;
    const host = $("editor-host");
    host.hidden = false;
    $("editor-placeholder").hidden = true;
    this.view = code.createEditor(host, {
      text: data.content,
      path,
      readOnly,
      save: () => void this.save(),
      changed: () => this.update(),
    });
    $("editor-path").textContent = path + (readOnly ? " (project record, read-only)" : "");
    setStatus($("editor-status"), "");
    this.update();
  }

  focus(): void {
    this.view?.focus();
  }

  // The open file was renamed or moved (its content is unchanged).
  renamed(path: string): void {
    if (!this.file) return;
    this.file.path = path;
    $("editor-path").textContent = path + (this.file.readOnly ? " (project record, read-only)" : "");
  }

  // Puts the cursor at the start of line `n` (1-based, kept within the
  // file), shows it in the middle of the view, and focuses the editor.
  goToLine(n: number): void {
    this.view?.goToLine(n);
  }

  private update(): void {
    const canSave = this.file !== null && !this.file.readOnly && this.dirty && !this.inConflict;
    ($("save-file") as HTMLButtonElement).disabled = !canSave;
    $("editor-dirty").hidden = !this.dirty;
    this.onChange();
  }

  // Saves one after the other: a second Ctrl+S while the first is on its
  // way must name the version the first one wrote.
  async save(): Promise<void> {
    const before = this.saveQueue;
    let done: () => void = () => {};
    this.saveQueue = new Promise<void>((resolve) => (done = () => resolve()));
    await before;
    try {
      await this.saveNow();
    } finally {
      done();
    }
  }

  private async saveNow(): Promise<void> {
    const file = this.file;
    if (!file || !this.view || file.readOnly || this.inConflict) return;
    const content = this.view.text();
    // "warning": saved, but the history could not record it.
    let warning = "";
    // Until the new version is known, a look at the disk would take the
    // saved bytes for a change made elsewhere.
    this.saving = true;
    try {
      ({ warning = "" } = await api<{ warning?: string }>("POST", projectUrl(file.project, "/save"), {
        file_path: file.path,
        content,
        base_version: file.version,
      }));
    } catch (e) {
      this.saving = false;
      this.saves++;
      if (e instanceof HttpError && e.status === 409) {
        // Changed on disk since it was opened: show both, write nothing.
        setStatus($("editor-status"), "⚠️ " + e.message + ". Choose which version to keep.", "error");
        await this.checkDisk();
        return;
      }
      setStatus($("editor-status"), "❌ " + errorText(e), "error");
      this.log(`❌ Could not save ${file.path}: ${errorText(e)}`);
      return;
    }
    if (this.file === file) {
      this.savedText = content;
      // The new version is what the server now holds; ask for its hash.
      await this.refreshVersion(content);
    }
    this.saving = false;
    this.saves++;
    if (this.file !== file) return;
    setStatus($("editor-status"), warning ? "✅ Saved. " + warning : "✅ Saved", warning ? "error" : "ok");
    this.log(`💾 Saved ${file.path}`);
    if (warning) this.log(warning);
    this.update();
  }

  private async refreshVersion(expected: string): Promise<void> {
    const file = this.file;
    if (!file) return;
    try {
      const data = await api<FileContent>("GET", projectUrl(file.project, "/file?file=" + encodeURIComponent(file.path)));
      if (this.file === file && data.content === expected) file.version = data.version;
    } catch {
      // Checked again at the next look at the disk.
    }
  }

  // Compares the open file with the disk: reloads a clean editor, shows both
  // versions for one with unsaved edits. A check already under way is the
  // one the caller gets.
  checkDisk(): Promise<void> {
    if (this.checking) return this.diskCheck;
    const check = this.compareWithDisk();
    this.diskCheck = check.then(
      () => undefined,
      () => undefined,
    );
    return check;
  }

  // Keeps the open file in step with the disk: a look when the page comes
  // back into view and every few seconds while it is shown, until `stopped`
  // (the server has shut down). Leaving the page with unsaved edits asks
  // first.
  watchDisk(stopped: () => boolean): void {
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) void this.checkDisk();
    });
    window.setInterval(() => {
      if (!document.hidden && !stopped()) void this.checkDisk();
    }, 4000);
    window.addEventListener("beforeunload", (e) => {
      if (this.dirty) e.preventDefault();
    });
  }

  // Settles once no look at the disk is under way: a delete of the project
  // waits for it, so no check asks for a file of a project that is gone.
  idle(): Promise<void> {
    return this.diskCheck;
  }

  private async compareWithDisk(): Promise<void> {
    const file = this.file;
    if (!file || !this.view || this.checking || this.saving) return;
    this.checking = true;
    const saves = this.saves;
    try {
      let data: FileContent | null;
      try {
        data = await fetchIfChanged(file);
      } catch (e) {
        if (e instanceof HttpError && e.status === 404) {
          setStatus($("editor-status"), "⚠️ The file was removed on disk.", "error");
          return;
        }
        throw e;
      }
      // A save that started or ended meanwhile makes this look stale.
      if (!data || this.file !== file || this.saving || this.saves !== saves || data.version === file.version) return;
      if (data.binary) {
        this.showBinary(file.project, file.path, data.size);
        return;
      }
      if (!this.dirty) {
        this.replaceText(data.content);
        file.version = data.version;
        this.savedText = data.content;
        setStatus($("editor-status"), "↻ Reloaded: the file changed on disk.", "ok");
        this.update();
      } else {
        await this.startConflict(data);
      }
    } catch (e) {
      setStatus($("editor-status"), "❌ " + errorText(e), "error");
    } finally {
      this.checking = false;
    }
  }

  private replaceText(text: string): void {
    this.view?.setText(text);
  }

  private async startConflict(disk: FileContent): Promise<void> {
    if (!this.file || !this.view) return;
    const code = await loadCode();
    if (!this.file || !this.view) return;
    this.diskCopy = disk;
    // An earlier note ("↻ Reloaded", "Kept your version") no longer applies.
    setStatus($("editor-status"), "");
    $("conflict").hidden = false;
    $("editor-area").classList.add("split");
    const host = $("disk-host");
    host.hidden = false;
    this.diskView?.destroy();
    this.diskView = code.createDiskView(host, disk.content, this.file.path, this.view.text());
    this.update();
  }

  private endConflict(): void {
    if (this.diskCopy) setStatus($("editor-status"), "");
    this.diskCopy = null;
    this.diskView?.destroy();
    this.diskView = null;
    $("conflict").hidden = true;
    $("disk-host").hidden = true;
    $("editor-area").classList.remove("split");
  }

  private takeDisk(): void {
    const disk = this.diskCopy;
    if (!disk || !this.file) return;
    this.replaceText(disk.content);
    this.savedText = disk.content;
    this.file.version = disk.version;
    this.endConflict();
    setStatus($("editor-status"), "Took the version on disk.", "ok");
    this.update();
  }

  // Keeps the edits; the next save knowingly replaces the disk version seen here.
  private keepMine(): void {
    const disk = this.diskCopy;
    if (!disk || !this.file) return;
    this.file.version = disk.version;
    this.savedText = disk.content;
    this.endConflict();
    setStatus($("editor-status"), "Kept your version: Save replaces the one on disk.", "ok");
    this.update();
    this.focus();
  }
}
