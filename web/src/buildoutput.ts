// The result of the selected project's last build: a link that downloads
// the executable, and the folder it lies in with a button that copies the
// path (the page cannot open a folder on the computer; the user pastes it
// into a file manager).
import { api, projectUrl } from "./api";
import { $, formatBytes } from "./dom";

interface BuildInfo {
  built: boolean;
  file: string;
  size: number;
  folder: string;
  path: string;
  modified?: number;
}

export class BuildOutput {
  private project: string | null = null;

  constructor() {
    $("copy-build-folder").addEventListener("click", () => void this.copy());
  }

  // Shows the build of `project`, or nothing when it has none (or when no
  // project is shown).
  async show(project: string | null): Promise<void> {
    this.project = project;
    $("build-output").hidden = true;
    if (project === null) return;
    let info: BuildInfo;
    try {
      info = await api<BuildInfo>("GET", projectUrl(project, "/build_output"));
    } catch {
      return; // shown again after the next build
    }
    if (this.project !== project || !info.built) return;
    const link = $<HTMLAnchorElement>("build-download");
    link.href = projectUrl(project, "/build_output/download");
    link.setAttribute("download", info.file);
    const when = info.modified ? ", built " + new Date(info.modified * 1000).toLocaleString() : "";
    link.textContent = `Download ${info.file} (${formatBytes(info.size)}${when})`;
    $("build-folder").textContent = info.folder;
    $("copy-build-folder").textContent = "Copy path";
    $("build-output").hidden = false;
  }

  private async copy(): Promise<void> {
    const text = $("build-folder").textContent ?? "";
    const button = $("copy-build-folder");
    try {
      await navigator.clipboard.writeText(text);
      button.textContent = "Copied";
    } catch {
      // No clipboard (a page that is not on loopback, or permission denied):
      // the path is selected for Ctrl+C instead.
      const range = document.createRange();
      range.selectNodeContents($("build-folder"));
      const selection = getSelection();
      selection?.removeAllRanges();
      selection?.addRange(range);
      button.textContent = "Press Ctrl+C";
    }
  }
}
