// The application's own buttons: the README as a download, and shutting
// Vintrel down (after which losing the server is expected, not reported).
import { api } from "./api";
import { $, errorText, h, setStatus } from "./dom";

export interface AppMenuHost {
  shuttingDown: (yes: boolean) => void; // before the request, and back if it failed
}

export function appMenu(host: AppMenuHost): void {
  const status = $("app-status");
  $("download-readme").addEventListener("click", async () => {
    try {
      const res = await fetch("/readme", { credentials: "same-origin" });
      if ((res.headers.get("Content-Type") ?? "").startsWith("application/json")) {
        const data = (await res.json()) as { error?: string };
        setStatus(status, "⚠️ " + (data.error ?? "README.md is not available"), "error");
        return;
      }
      const url = URL.createObjectURL(await res.blob());
      const a = h("a", { attrs: { href: url, download: "README.md" } });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
      setStatus(status, "");
    } catch (e) {
      setStatus(status, "❌ " + errorText(e), "error");
    }
  });

  $("shutdown").addEventListener("click", async () => {
    if (!confirm("Shut Vintrel down? Running programs are stopped.")) return;
    try {
      host.shuttingDown(true);
      await api("POST", "/api/shutdown");
      $("stopped-overlay").hidden = false;
    } catch (e) {
      host.shuttingDown(false);
      setStatus(status, "❌ " + errorText(e), "error");
    }
  });
}
