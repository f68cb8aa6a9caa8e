// The first-start guide: three steps from a fresh start to a first program
// (connect a model, create a project, describe the program), each opening
// the form it needs. It shows while no provider can be used (none has a key
// and no model server on this computer has passed its test, as the server
// reports) and, once shown, stays until the first generation of this page
// has finished or the user hides it. Done steps are marked.
import type { SetupState } from "./api";
import { $ } from "./dom";

export interface GuideActions {
  addKey: () => void;
  findLocal: () => void;
  createProject: () => void;
  describe: () => void;
}

const HIDDEN_KEY = "vintrel-guide-hidden";

export class Guide {
  private needed = false; // from the server: no usable provider yet
  private shown = false; // shown during this page's life
  private projects = 0;
  private generated = false;
  private known = false; // the server's state has been read

  constructor(actions: GuideActions) {
    $("guide-add-key").addEventListener("click", actions.addKey);
    $("guide-find-local").addEventListener("click", actions.findLocal);
    $("guide-create").addEventListener("click", actions.createProject);
    $("guide-describe").addEventListener("click", actions.describe);
    $("guide-hide").addEventListener("click", () => {
      sessionStorage.setItem(HIDDEN_KEY, "1");
      this.render();
    });
  }

  setup(state: SetupState): void {
    this.needed = state.guide;
    this.known = true;
    this.render();
  }

  setProjects(count: number): void {
    this.projects = count;
    this.render();
  }

  // A generation of this page finished and wrote the program.
  generationDone(): void {
    this.generated = true;
    this.render();
  }

  private render(): void {
    const section = $("guide");
    const visible =
      this.known && sessionStorage.getItem(HIDDEN_KEY) !== "1" && (this.needed || (this.shown && !this.generated));
    if (visible) this.shown = true;
    section.hidden = !visible;
    if (!visible) return;
    const done = [!this.needed, this.projects > 0, this.generated];
    const ids = ["guide-step-model", "guide-step-project", "guide-step-describe"];
    const current = done.indexOf(false);
    ids.forEach((id, i) => {
      const step = $(id);
      step.dataset.done = String(done[i]);
      if (i === current) step.setAttribute("aria-current", "step");
      else step.removeAttribute("aria-current");
    });
  }
}
