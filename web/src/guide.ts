// The first-start guide: three steps from a fresh start to a first program
// (connect a model, create a project, describe the program), each opening
// the form it needs. It shows while no provider can be used (none has a key
// and no model server on this computer has passed its test, as the server
// reports) and, once shown, stays until the first generation of this page
// has finished or the user hides it. Done steps are marked.
import { api, type SetupState } from "./api";
import { $ } from "./dom";

export interface GuideActions {
  // The settings for a key of the active provider (null: none is active).
  addKey: (activeProvider: string | null) => void;
  // Each read of the server's setup state, for the header's word on a
  // provider without a key.
  setupRead: (setup: SetupState) => void;
  findLocal: () => void;
  createProject: () => void;
  describe: () => void;
}

// Hidden, or collapsed to its current step on one line: the user's choice,
// kept across reloads. Without a choice the guide is collapsed while a
// project is open, so that it does not take the file list's and the
// editor's height.
const HIDDEN_KEY = "vintrel-guide-hidden";
const COLLAPSED_KEY = "vintrel-guide-collapsed";

export class Guide {
  private needed = false; // from the server: no usable provider yet
  private shown = false; // shown during this page's life
  private projects = 0;
  private generated = false;
  private known = false; // the server's state has been read
  private activeProvider: string | null = null;

  constructor(private readonly actions: GuideActions) {
    $("guide-add-key").addEventListener("click", () => actions.addKey(this.activeProvider));
    $("guide-find-local").addEventListener("click", actions.findLocal);
    $("guide-create").addEventListener("click", actions.createProject);
    $("guide-describe").addEventListener("click", actions.describe);
    $("guide-hide").addEventListener("click", () => {
      localStorage.setItem(HIDDEN_KEY, "1");
      this.render();
    });
    $("guide-collapse").addEventListener("click", () => {
      localStorage.setItem(COLLAPSED_KEY, this.collapsed() ? "0" : "1");
      this.render();
    });
  }

  private projectShown = false;

  // A project is open in the workspace (or none).
  setProjectShown(shown: boolean): void {
    this.projectShown = shown;
    this.render();
  }

  private collapsed(): boolean {
    const chosen = localStorage.getItem(COLLAPSED_KEY);
    return chosen === null ? this.projectShown : chosen === "1";
  }

  // Reads the server's setup state: whether the guide is needed, and the
  // active provider.
  async refresh(): Promise<void> {
    let setup: SetupState;
    try {
      setup = await api<SetupState>("GET", "/api/setup");
    } catch {
      return; // the status line of the projects reports a server that does not answer
    }
    this.activeProvider = setup.active_provider;
    this.needed = setup.guide;
    this.known = true;
    this.render();
    this.actions.setupRead(setup);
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
      this.known && localStorage.getItem(HIDDEN_KEY) !== "1" && (this.needed || (this.shown && !this.generated));
    if (visible) this.shown = true;
    section.hidden = !visible;
    if (!visible) return;
    const collapsed = this.collapsed();
    section.dataset.collapsed = String(collapsed);
    $("guide-collapse").setAttribute("aria-expanded", String(!collapsed));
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
