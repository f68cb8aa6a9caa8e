// Making a new project: the starting points offered beside the name, and
// bringing in the user's own code from a zip file or a folder. A folder is
// packed into a zip here, in the page (only its files' contents are read,
// never a path on the server), so both arrive the same way: one request that
// the server checks whole and turns into a project, or refuses, all at once.
// The environment is then made and the requirements installed by the
// "prepare" command, whose progress goes to the output like any other.
import { api, HttpError, projectUrl } from "./api";
import { Activity } from "./activity";
import { Command, type CommandEnd } from "./channel";
import { $, errorText, formatBytes, h, setStatus } from "./dom";

// What the server takes in one request (its body limit).
export const UPLOAD_LIMIT = 16 * 1024 * 1024;
// Files of a folder that never go into a project, and are not even read.
const LEFT_OUT_FOLDERS = new Set([".venv", ".git", "__pycache__", "__MACOSX"]);
const MAX_FILES = 10000;

export interface Starter {
  id: string;
  title: string;
  description?: string;
}

export interface ImportAnswer {
  status: string;
  name: string;
  files: number;
  skipped: string[];
  python_files: string[];
  has_main: boolean;
  top_folder?: string;
  warning?: string;
}

// ------------------------------------------------------------------ zip packing (no DOM)

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

// Bytes backed by a plain ArrayBuffer, as Blob parts must be.
type Bytes = Uint8Array<ArrayBuffer>;

export function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

async function deflateRaw(data: Bytes): Promise<Bytes | null> {
  if (typeof CompressionStream === "undefined" || data.length < 64) return null;
  try {
    const stream = new Blob([data]).stream().pipeThrough(new CompressionStream("deflate-raw" as CompressionFormat));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  } catch {
    return null; // a browser without raw deflate: stored instead
  }
}

export interface ZipInput {
  name: string; // "/"-separated
  data: Bytes;
}

// A zip archive of the files: each deflated when that makes it smaller,
// stored otherwise; names in UTF-8.
export async function makeZip(files: ZipInput[]): Promise<Blob> {
  const encoder = new TextEncoder();
  const parts: BlobPart[] = [];
  const central: Bytes[] = [];
  let offset = 0;
  for (const file of files) {
    const name = encoder.encode(file.name);
    const crc = crc32(file.data);
    const deflated = await deflateRaw(file.data);
    const useDeflate = deflated !== null && deflated.length < file.data.length;
    const packed = useDeflate ? deflated : file.data;
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);
    local.setUint16(6, 0x0800, true); // UTF-8 names
    local.setUint16(8, useDeflate ? 8 : 0, true);
    local.setUint32(14, crc, true);
    local.setUint32(18, packed.length, true);
    local.setUint32(22, file.data.length, true);
    local.setUint16(26, name.length, true);
    parts.push(local.buffer, name, packed);
    const entry = new DataView(new ArrayBuffer(46));
    entry.setUint32(0, 0x02014b50, true);
    entry.setUint16(4, 0x0314, true); // made on Unix: the attributes say "regular file"
    entry.setUint16(6, 20, true);
    entry.setUint16(8, 0x0800, true);
    entry.setUint16(10, useDeflate ? 8 : 0, true);
    entry.setUint32(16, crc, true);
    entry.setUint32(20, packed.length, true);
    entry.setUint32(24, file.data.length, true);
    entry.setUint16(28, name.length, true);
    entry.setUint32(38, (0o100644 << 16) >>> 0, true);
    entry.setUint32(42, offset, true);
    const record = new Uint8Array(46 + name.length);
    record.set(new Uint8Array(entry.buffer), 0);
    record.set(name, 46);
    central.push(record);
    offset += 30 + name.length + packed.length;
  }
  const centralSize = central.reduce((n, r) => n + r.length, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, files.length, true);
  end.setUint16(10, files.length, true);
  end.setUint32(12, centralSize, true);
  end.setUint32(16, offset, true);
  return new Blob([...parts, ...central, end.buffer], { type: "application/zip" });
}

// Whether a file of a chosen folder stays out ("folder/.venv/bin/python").
export function leftOut(relativePath: string): boolean {
  const parts = relativePath.split("/");
  const last = parts[parts.length - 1];
  return parts.some((p) => LEFT_OUT_FOLDERS.has(p)) || last.endsWith(".pyc") || last === ".DS_Store";
}

// ------------------------------------------------------------------ the form

export interface NewProjectHooks {
  log: (text: string) => void;
  // The page's "a project is being made" flag (one at a time).
  busy: () => boolean;
  setBusy: (busy: boolean) => void;
  // The project exists now: list it and show it.
  created: (name: string) => Promise<void>;
  // A project's files changed (main.py made): reload its tree.
  changed: (name: string) => void;
}

const nameInput = () => $("new-project-name") as HTMLInputElement;

// Opens the create-project form: shows it and puts the cursor in the name.
export function openCreateProject(): void {
  const input = nameInput();
  input.scrollIntoView({ block: "nearest" });
  input.focus();
}

// The starting point chosen in the form ("blank" unless another is chosen).
export function chosenStarter(): string {
  return ($("new-project-starter") as HTMLSelectElement).value || "blank";
}

// The reason a name cannot be a project name, or null.
export function nameProblem(name: string): string | null {
  if (!name) return "❌ Give the project a name first.";
  if (/[/\\:]/.test(name) || name === "." || name === "..")
    return '❌ A project name cannot be "." or ".." or contain /, \\ or :.';
  return null;
}

export class NewProject {
  private readonly activity = new Activity($("create-status"));
  // Projects imported without a main.py, with their Python files, until one is made.
  private readonly needMain = new Map<string, string[]>();
  private shown: string | null = null;

  constructor(private readonly hooks: NewProjectHooks) {
    const select = $("new-project-starter") as HTMLSelectElement;
    select.addEventListener("change", () => this.describe());
    void this.loadStarters();
    const zip = $("import-zip") as HTMLInputElement;
    zip.addEventListener("change", () => {
      const file = zip.files?.[0];
      zip.value = "";
      if (file) void this.importZipFile(file);
    });
    const folder = $("import-folder") as HTMLInputElement;
    folder.addEventListener("change", () => {
      const files = Array.from(folder.files ?? []);
      folder.value = "";
      if (files.length) void this.importFolder(files);
    });
    $("make-main").addEventListener("click", () => void this.makeMain());
  }

  private starters: Starter[] = [];

  private async loadStarters(): Promise<void> {
    try {
      this.starters = await api<Starter[]>("GET", "/api/starters");
    } catch {
      return; // the blank starter stays the only choice
    }
    const select = $("new-project-starter") as HTMLSelectElement;
    select.replaceChildren(...this.starters.map((s) => h("option", { text: s.title, attrs: { value: s.id } })));
    select.value = "blank";
    this.describe();
  }

  private describe(): void {
    const starter = this.starters.find((s) => s.id === chosenStarter());
    $("starter-description").textContent = starter?.description ?? "";
  }

  async importZipFile(file: File): Promise<void> {
    const fallback = file.name.replace(/\.zip$/i, "");
    if (file.size > UPLOAD_LIMIT) {
      this.activity.finish(`❌ ${file.name} is ${formatBytes(file.size)}; at most ${formatBytes(UPLOAD_LIMIT)} can be imported.`, "error");
      return;
    }
    await this.importArchive(file, fallback);
  }

  async importFolder(files: File[]): Promise<void> {
    const top = files[0].webkitRelativePath.split("/")[0] || "imported";
    const kept = files.filter((f) => !leftOut(f.webkitRelativePath || f.name));
    const skipped = files.length - kept.length;
    if (kept.length === 0) {
      this.activity.finish("❌ The folder holds no files to import.", "error");
      return;
    }
    if (kept.length > MAX_FILES) {
      this.activity.finish(`❌ The folder holds ${kept.length} files; at most ${MAX_FILES} can be imported.`, "error");
      return;
    }
    this.activity.start(`Packing ${kept.length} files`);
    const inputs: ZipInput[] = [];
    for (const f of kept) {
      const path = f.webkitRelativePath || f.name;
      inputs.push({ name: path, data: new Uint8Array(await f.arrayBuffer()) });
    }
    const zip = await makeZip(inputs);
    if (zip.size > UPLOAD_LIMIT) {
      this.activity.finish(`❌ The folder packs to ${formatBytes(zip.size)}; at most ${formatBytes(UPLOAD_LIMIT)} can be imported.`, "error");
      return;
    }
    if (skipped) this.hooks.log(`📂 Left out ${skipped} files of environments, .git and caches.`);
    await this.importArchive(zip, top);
  }

  private async importArchive(body: Blob, fallbackName: string): Promise<void> {
    if (this.hooks.busy()) return;
    const name = nameInput().value.trim() || fallbackName.trim();
    const problem = nameProblem(name);
    if (problem) {
      this.activity.finish(problem, "error");
      return;
    }
    this.hooks.setBusy(true);
    this.activity.start(`Importing ${name}`);
    try {
      const res = await fetch("/api/import?name=" + encodeURIComponent(name), {
        method: "POST",
        headers: { "Content-Type": "application/zip", Accept: "application/json" },
        credentials: "same-origin",
        body,
      });
      const data = (await res.json().catch(() => null)) as (ImportAnswer & { detail?: string }) | null;
      if (!res.ok || !data) throw new HttpError(res.status, data?.detail ?? `HTTP ${res.status}`);
      this.hooks.log(
        `📂 Imported ${data.files} files into '${name}'` +
          (data.skipped.length ? ` (left out: ${data.skipped.join(", ")})` : "") +
          ".",
      );
      if (data.warning) this.hooks.log(data.warning);
      nameInput().value = "";
      if (!data.has_main) this.needMain.set(name, data.python_files);
      this.activity.start(`Preparing the environment of ${name}`);
      const end = await this.prepare(name);
      await this.hooks.created(name);
      if (end.kind === "marker") this.activity.finish(`✅ ${name} imported`, "ok");
      else this.activity.finish(`⚠️ ${name} imported; its environment is not ready (see the output).`, "error");
    } catch (e) {
      this.activity.finish("❌ " + errorText(e), "error");
    } finally {
      this.hooks.setBusy(false);
    }
  }

  private prepare(name: string): Promise<CommandEnd> {
    const cmd = new Command({ command: "prepare", project: name }, { onLine: (text) => this.hooks.log(text) });
    return cmd.done;
  }

  // Called whenever the page shows a project: the main.py offer belongs to it.
  projectShown(name: string | null): void {
    this.shown = name;
    const files = name === null ? undefined : this.needMain.get(name);
    const box = $("main-needed");
    setStatus($("main-status"), "");
    if (!files) {
      box.hidden = true;
      return;
    }
    const select = $("main-target") as HTMLSelectElement;
    select.replaceChildren(...files.map((f) => h("option", { text: f, attrs: { value: f } })));
    ($("make-main") as HTMLButtonElement).disabled = files.length === 0;
    if (files.length === 0) setStatus($("main-status"), "The project has no Python file to start.", "error");
    box.hidden = false;
  }

  // Run found no main.py in a project: offer to make one.
  mainMissing(name: string, pythonFiles: string[]): void {
    this.needMain.set(name, pythonFiles.filter((f) => f !== "main.py"));
    if (this.shown === name) this.projectShown(name);
  }

  private async makeMain(): Promise<void> {
    const name = this.shown;
    if (!name) return;
    const target = ($("main-target") as HTMLSelectElement).value;
    if (!target) return;
    try {
      await api("POST", projectUrl(name, "/launcher"), { target });
      this.needMain.delete(name);
      this.hooks.log(`✅ main.py made: it starts ${target}.`);
      this.projectShown(name);
      this.hooks.changed(name);
    } catch (e) {
      setStatus($("main-status"), "❌ " + errorText(e), "error");
    }
  }
}
