// The header's provider controls: the active provider and model, the list to
// switch to another one, and the word on an active provider without a key.
import type { Provider, SetupState } from "./api";
import { $, h } from "./dom";
import { activeProviderText, missingKeyText } from "./state";

export interface ProviderBarHost {
  // Another provider (or model) became active: other prices and limits, and maybe no key.
  activeChanged: () => void;
  providersChanged: () => void;
  activate: (id: string, status: HTMLElement) => void;
}

export class ProviderBar {
  private shown = "";
  private readonly select = $("provider-select") as HTMLSelectElement;

  constructor(private readonly host: ProviderBarHost) {
    $("activate-provider").addEventListener("click", () => {
      const id = this.select.value;
      if (id) host.activate(id, $("provider-status-top"));
    });
  }

  showActive(provider: string | null, model: string | null): void {
    if (`${provider}/${model}` !== this.shown) this.host.activeChanged();
    this.shown = `${provider}/${model}`;
    const active = $("active-provider");
    active.textContent = activeProviderText(provider, model);
    active.title = active.textContent; // the bar may cut it short
    if (provider) this.select.value = provider;
  }

  showProviders(providers: Provider[]): void {
    const chosen = this.select.value;
    this.select.textContent = "";
    for (const p of providers) this.select.append(h("option", { text: p.id, attrs: { value: p.id } }));
    if (providers.some((p) => p.id === chosen)) this.select.value = chosen;
    this.host.providersChanged();
  }

  showSetup(setup: SetupState): void {
    const warning = $("provider-key-warning");
    const text = missingKeyText(setup);
    warning.hidden = !text;
    warning.textContent = text;
    warning.title = warning.textContent;
  }
}
