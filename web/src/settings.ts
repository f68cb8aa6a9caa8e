// The settings dialog: the application settings (applied at the next start)
// and the model providers (edit, add, order, activate, test, delete). Values
// are checked before they are sent and every error is shown beside its field
// or row.
import { api, type LocalModels, type LocalServer, type Provider, type ProviderTest } from "./api";
import { $, errorText, h, setStatus } from "./dom";
import { setUpTabs } from "./tabs";
import { BROWSERS, checkBaseUrl, checkBrowser, checkCost, checkHost, checkPort, checkOutputLimit, checkProviderId, checkTokenLimit } from "./validate";

export const KEY_MASK = "********";
// Members the editor shows; any other member of a record is sent back unchanged.
const EDITED = ["name", "base_url", "model", "cost_input", "cost_output", "context_limit", "output_limit", "stream", "api_key_env", "api_key"];
// What the server assumes for a record without its limits; the form shows them.
export const DEFAULT_CONTEXT_LIMIT = 32000;
export const DEFAULT_OUTPUT_LIMIT = 8192;

type Input = HTMLInputElement;

// Shows a field's error beside it and marks the field; returns whether it passed.
function fieldCheck(input: HTMLInputElement | HTMLSelectElement, message: string | null): boolean {
  const note = document.getElementById(input.id + "-error");
  if (note) note.textContent = message ?? "";
  if (message) input.setAttribute("aria-invalid", "true");
  else input.removeAttribute("aria-invalid");
  return message === null;
}

export class SettingsDialog {
  private appConfig: Record<string, string> = {};
  private providers: Provider[] = [];
  private editing: Provider | null = null;
  // A provider filled in for a server found on this computer is made the
  // active one when it is saved: that is what the user chose it for.
  private activateOnSave: string | null = null;
  private readonly selectTab: (id: string) => void;

  constructor(
    private readonly onActivated: (provider: string, model: string | null) => void,
    private readonly onProvidersChanged: (providers: Provider[]) => void,
    // A key was saved or a provider passed its test: the first-start state may have changed.
    private readonly onSetupChanged: () => void = () => {},
  ) {
    this.selectTab = setUpTabs($("settings-tabs"));
    $("open-settings").addEventListener("click", () => this.open());
    $("close-settings").addEventListener("click", () => ($("settings-dialog") as HTMLDialogElement).close());
    $("app-config-form").addEventListener("submit", (e) => {
      e.preventDefault();
      void this.saveAppConfig();
    });
    $("new-provider").addEventListener("click", () => this.edit(null));
    $("find-local-models").addEventListener("click", () => void this.findLocalServers());
    $("cancel-provider").addEventListener("click", () => this.closeEditor());
    $("provider-editor").addEventListener("submit", (e) => {
      e.preventDefault();
      void this.saveProvider();
    });
  }

  open(tab = "tab-app"): void {
    setStatus($("settings-status"), "");
    setStatus($("app-config-status"), "");
    this.closeEditor();
    this.selectTab(tab);
    void this.loadAppConfig();
    void this.loadProviders();
    ($("settings-dialog") as HTMLDialogElement).showModal();
  }

  private async loadAppConfig(): Promise<void> {
    try {
      this.appConfig = await api<Record<string, string>>("GET", "/api/config/app");
    } catch (e) {
      setStatus($("app-config-status"), "❌ " + errorText(e), "error");
      return;
    }
    ($("cfg-host") as Input).value = this.appConfig.HOST ?? "";
    ($("cfg-port") as Input).value = this.appConfig.PORT ?? "";
    const browser = $("cfg-browser") as HTMLSelectElement;
    const value = this.appConfig.BROWSER ?? "default";
    browser.value = BROWSERS.includes(value) ? value : "default";
    for (const id of ["cfg-host", "cfg-port", "cfg-browser"]) fieldCheck($(id) as Input, null);
  }

  private async saveAppConfig(): Promise<void> {
    const host = $("cfg-host") as Input;
    const port = $("cfg-port") as Input;
    const browser = $("cfg-browser") as HTMLSelectElement;
    const ok = [
      fieldCheck(host, checkHost(host.value)),
      fieldCheck(port, checkPort(port.value)),
      fieldCheck(browser, checkBrowser(browser.value)),
    ].every(Boolean);
    if (!ok) {
      setStatus($("app-config-status"), "❌ Fix the marked fields first.", "error");
      return;
    }
    // Further keys of the file are sent back so that they stay.
    const data = { ...this.appConfig, HOST: host.value.trim(), PORT: port.value.trim(), BROWSER: browser.value };
    try {
      const answer = await api<{ message?: string }>("POST", "/api/config/app", data);
      this.appConfig = data;
      setStatus($("app-config-status"), "✅ " + (answer.message ?? "Saved."), "ok");
    } catch (e) {
      setStatus($("app-config-status"), "❌ " + errorText(e), "error");
    }
  }

  async loadProviders(): Promise<void> {
    try {
      this.providers = await api<Provider[]>("GET", "/api/config/providers");
    } catch (e) {
      setStatus($("settings-status"), "❌ " + errorText(e), "error");
      return;
    }
    this.renderProviders();
    this.onProvidersChanged(this.providers);
  }

  private renderProviders(): void {
    const rows = $("provider-rows");
    rows.textContent = "";
    this.providers.forEach((p, index) => {
      const key = p.api_key === KEY_MASK ? KEY_MASK : p.api_key_env ? "$" + p.api_key_env : "—";
      const result = h("td", { class: "test-result", attrs: { "aria-live": "polite" } });
      const small = (text: string, label: string, onClick: () => void, extra = "") =>
        h("button", { type: "button", class: "small " + extra, text, attrs: { "aria-label": label }, onClick });
      const actions = h(
        "td",
        { class: "row-actions" },
        small("↑", `Move ${p.id} up`, () => void this.move(index, -1)),
        small("↓", `Move ${p.id} down`, () => void this.move(index, 1)),
        small("Edit", `Edit ${p.id}`, () => this.edit(p)),
        small("Test", `Test ${p.id}`, () => void this.test(p.id, result)),
        small("Activate", `Activate ${p.id}`, () => void this.activate(p.id)),
        // The first provider is the one active after every start.
        index === 0
          ? h("span", { class: "badge", text: "default" })
          : small("Make default", `Make default ${p.id}`, () => void this.makeDefault(p.id)),
        small("Delete", `Delete ${p.id}`, () => void this.remove(p.id), "danger"),
      );
      const tr = h(
        "tr",
        { data: { id: p.id } },
        h("td", { text: p.id }),
        h("td", { text: String(p.name ?? "") }),
        h("td", { text: String(p.model ?? "") }),
        h("td", { text: key }),
        actions,
        result,
      );
      rows.append(tr);
    });
  }

  private async move(index: number, delta: number): Promise<void> {
    const order = this.providers.map((p) => p.id);
    const target = index + delta;
    if (target < 0 || target >= order.length) return;
    [order[index], order[target]] = [order[target], order[index]];
    try {
      await api("POST", "/api/config/providers/reorder", { order });
      await this.loadProviders();
    } catch (e) {
      setStatus($("settings-status"), "❌ " + errorText(e), "error");
    }
  }

  // Moves the provider first (the one active after every start) and activates it now.
  private async makeDefault(id: string): Promise<void> {
    const order = [id, ...this.providers.map((p) => p.id).filter((other) => other !== id)];
    try {
      await api("POST", "/api/config/providers/reorder", { order });
    } catch (e) {
      setStatus($("settings-status"), "❌ " + errorText(e), "error");
      return;
    }
    await this.loadProviders();
    if (await this.activate(id))
      setStatus($("settings-status"), `✅ ${id} is the default: it is active now and after every start.`, "ok");
    ($("provider-rows").querySelector(`tr[data-id="${CSS.escape(id)}"] button`) as HTMLElement | null)?.focus();
  }

  private async remove(id: string): Promise<void> {
    if (!confirm(`Delete the provider "${id}"?`)) return;
    try {
      await api("DELETE", "/api/config/providers/" + encodeURIComponent(id));
      setStatus($("settings-status"), `✅ Provider ${id} deleted.`, "ok");
      await this.loadProviders();
    } catch (e) {
      setStatus($("settings-status"), "❌ " + errorText(e), "error");
    }
  }

  async activate(id: string, statusElement: HTMLElement = $("settings-status")): Promise<boolean> {
    try {
      const answer = await api<{ active_provider: string; active_model: string | null }>(
        "POST",
        "/api/config/select-provider",
        { provider: id },
      );
      setStatus(statusElement, `✅ ${answer.active_provider} is active.`, "ok");
      this.onActivated(answer.active_provider, answer.active_model);
      return true;
    } catch (e) {
      setStatus(statusElement, "❌ " + errorText(e), "error");
      return false;
    }
  }

  private async test(id: string, cell: HTMLElement): Promise<void> {
    setStatus(cell, "Testing…", "busy");
    try {
      const answer = await api<ProviderTest>("POST", `/api/config/providers/${encodeURIComponent(id)}/test`, {});
      if (answer.ok) {
        setStatus(cell, `✅ ${answer.model} answered in ${answer.elapsed_ms} ms`, "ok");
        this.onSetupChanged();
      } else setStatus(cell, "❌ " + answer.error, "error");
    } catch (e) {
      setStatus(cell, "❌ " + errorText(e), "error");
    }
  }

  // Opens the editor on a provider (or a new one); `fresh` fills a new
  // provider's form with values found for it.
  edit(p: Provider | null, fresh: Provider | null = null): void {
    this.editing = p;
    $("provider-editor").hidden = false;
    $("provider-editor-title").textContent = p ? `Provider ${p.id}` : "New provider";
    if (!p && fresh) p = fresh;
    const set = (id: string, value: unknown) => (($(id) as Input).value = value === undefined ? "" : String(value));
    set("prov-original-id", this.editing?.id ?? "");
    set("prov-id", p?.id ?? "");
    set("prov-name", p?.name ?? "");
    set("prov-base-url", p?.base_url ?? "");
    set("prov-model", p?.model ?? "");
    set("prov-cost-input", p?.cost_input ?? 0);
    set("prov-cost-output", p?.cost_output ?? 0);
    set("prov-context-limit", p?.context_limit ?? DEFAULT_CONTEXT_LIMIT);
    set("prov-output-limit", p?.output_limit ?? DEFAULT_OUTPUT_LIMIT);
    ($("prov-stream") as Input).checked = p?.stream === true;
    set("prov-key-env", p?.api_key_env ?? "");
    // The mask stands for the stored key; sending it back keeps that key.
    set("prov-key", p && p.api_key === KEY_MASK ? KEY_MASK : "");
    for (const id of ["prov-id", "prov-base-url", "prov-cost-input", "prov-cost-output", "prov-context-limit", "prov-output-limit"])
      fieldCheck($(id) as Input, null);
    ($("prov-id") as Input).focus();
  }

  // Opens the providers tab with the editor on `id`, its key field focused
  // (the first-start guide's "Add an API key").
  async openForKey(id: string | null): Promise<void> {
    this.open("tab-providers");
    await this.loadProviders();
    const p = this.providers.find((x) => x.id === id) ?? this.providers[0] ?? null;
    this.edit(p);
    ($("prov-key") as Input).focus();
  }

  // Opens the providers tab and looks for model servers on this computer.
  async openAndFind(): Promise<void> {
    this.open("tab-providers");
    await this.findLocalServers();
  }

  // Asks the server to look for OpenAI-compatible servers on this computer's
  // usual ports and lists what answered, each with its models.
  async findLocalServers(): Promise<void> {
    const list = $("local-models");
    const status = $("local-models-status");
    list.textContent = "";
    setStatus(status, "Looking for model servers on this computer…", "busy");
    let found: LocalModels;
    try {
      found = await api<LocalModels>("POST", "/api/local-models", {});
    } catch (e) {
      setStatus(status, "❌ " + errorText(e), "error");
      return;
    }
    if (!found.servers.length) {
      setStatus(
        status,
        `No model server answered on this computer (ports ${found.ports.join(", ")}). ` +
          "Start one (it must offer the OpenAI-compatible API under /v1), then look again, or add an API key instead.",
        "error",
      );
      return;
    }
    setStatus(status, `✅ Found ${found.servers.length} model server${found.servers.length === 1 ? "" : "s"}.`, "ok");
    for (const server of found.servers) {
      const select = h("select", { attrs: { "aria-label": `Model on port ${server.port}` } });
      for (const m of server.models) select.append(h("option", { text: m, attrs: { value: m } }));
      const use = h("button", {
        type: "button",
        class: "small primary",
        text: "Use",
        attrs: { "aria-label": `Use the server on port ${server.port}` },
        onClick: () => this.useLocalServer(server, select.value),
      });
      const models = server.models.length ? select : h("span", { class: "muted", text: "lists no models" });
      list.append(h("li", { data: { port: String(server.port) } }, h("span", { text: `${server.base_url} ` }), models, " ", use));
    }
    (list.querySelector("button") as HTMLElement | null)?.focus();
  }

  // Fills the editor with a provider for a server found on this computer:
  // no key, no cost, and the reply streamed (local models are slow to write).
  private useLocalServer(server: LocalServer, model: string): void {
    const taken = new Set(this.providers.map((p) => p.id));
    let id = `local-${server.port}`;
    for (let n = 2; taken.has(id); n++) id = `local-${server.port}-${n}`;
    this.activateOnSave = id;
    this.edit(null, {
      id,
      name: `Model server on this computer (port ${server.port})`,
      base_url: server.base_url,
      model,
      cost_input: 0,
      cost_output: 0,
      stream: true,
    });
    setStatus($("provider-status"), "Save the provider: it becomes the active one. Then press Test on its row.", "");
    ($("save-provider") as HTMLElement).focus();
  }

  private closeEditor(): void {
    $("provider-editor").hidden = true;
    this.editing = null;
    this.activateOnSave = null;
  }

  private async saveProvider(): Promise<void> {
    const value = (id: string) => ($(id) as Input).value;
    const ok = [
      fieldCheck($("prov-id") as Input, checkProviderId(value("prov-id"))),
      fieldCheck($("prov-base-url") as Input, checkBaseUrl(value("prov-base-url"))),
      fieldCheck($("prov-cost-input") as Input, checkCost(value("prov-cost-input"))),
      fieldCheck($("prov-cost-output") as Input, checkCost(value("prov-cost-output"))),
      fieldCheck($("prov-context-limit") as Input, checkTokenLimit(value("prov-context-limit"), "The context limit")),
      fieldCheck($("prov-output-limit") as Input, checkOutputLimit(value("prov-output-limit"), value("prov-context-limit"))),
    ].every(Boolean);
    if (!ok) {
      setStatus($("provider-status"), "❌ Fix the marked fields first.", "error");
      return;
    }
    const id = value("prov-id").trim();
    const body: Record<string, unknown> = { id };
    if (value("prov-original-id")) body.original_id = value("prov-original-id");
    for (const [k, v] of Object.entries(this.editing ?? {})) if (k !== "id" && !EDITED.includes(k)) body[k] = v;
    body.name = value("prov-name");
    body.base_url = value("prov-base-url").trim();
    body.model = value("prov-model");
    body.cost_input = Number(value("prov-cost-input") || 0);
    body.cost_output = Number(value("prov-cost-output") || 0);
    body.context_limit = Number(value("prov-context-limit"));
    body.output_limit = Number(value("prov-output-limit"));
    // Streaming is a member only when asked for: records stay as they were otherwise.
    if (($("prov-stream") as Input).checked) body.stream = true;
    const env = value("prov-key-env").trim();
    if (env) body.api_key_env = env;
    body.api_key = value("prov-key");
    const activate = this.activateOnSave === id;
    try {
      await api("POST", "/api/config/providers", body);
      this.closeEditor();
      setStatus($("provider-status"), "");
      setStatus($("settings-status"), `✅ Provider ${id} saved.`, "ok");
      await this.loadProviders();
      if (activate && (await this.activate(id)))
        setStatus($("settings-status"), `✅ Provider ${id} saved and active. Press Test on its row to try it.`, "ok");
      this.onSetupChanged();
    } catch (e) {
      setStatus($("provider-status"), "❌ " + errorText(e), "error");
    }
  }
}
