// The output panel's tool bar: search (Enter, Shift+Enter, the arrows),
// clear, and the shown project's full last log in a tab of its own.
import { api, projectUrl } from "./api";
import { $, errorText, setStatus } from "./dom";
import type { OutputPanel } from "./output";

export function outputBar(panel: OutputPanel, shownProject: () => string | null): void {
  const searchBox = $("output-search") as HTMLInputElement;
  const status = $("output-search-status");
  searchBox.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      const found = panel.find(searchBox.value, e.shiftKey);
      setStatus(status, searchBox.value && !found ? "Not found" : "");
    }
  });
  $("output-next").addEventListener("click", () => panel.find(searchBox.value));
  $("output-prev").addEventListener("click", () => panel.find(searchBox.value, true));
  $("clear-output").addEventListener("click", () => panel.clear());
  $("full-log").addEventListener("click", () => void openFullLog());

  async function openFullLog(): Promise<void> {
    const project = shownProject();
    if (!project) return;
    try {
      const data = await api<{ log: string }>("GET", projectUrl(project, "/last_log"));
      const url = URL.createObjectURL(new Blob([data.log || "(no run yet)"], { type: "text/plain;charset=utf-8" }));
      window.open(url, "_blank");
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      setStatus(status, "");
    } catch (e) {
      setStatus(status, "❌ " + errorText(e), "error");
    }
  }
}
