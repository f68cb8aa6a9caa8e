// Writes the controls that deriveControls (state.ts) worked out: this view
// decides nothing itself.
import { $ } from "./dom";
import type { Controls } from "./state";

const button = (id: string) => $(id) as HTMLButtonElement;

export function renderControls(c: Controls, history: { setBlocked: (blocked: boolean) => void }): void {
  button("run-project").disabled = c.runDisabled;
  button("stop-project").disabled = c.stopDisabled;
  button("build-project").disabled = c.buildDisabled;
  button("generate").disabled = c.generateDisabled;
  button("cancel-generation").hidden = c.cancelHidden;
  history.setBlocked(c.historyBlocked);
  button("create-project").disabled = c.createDisabled;
  $("project-view").dataset.running = String(c.running);
}
