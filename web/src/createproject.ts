// The form that makes a new project from a starter: the name is checked here
// first, then the skeleton command makes it, and the new project is shown.
import type { Activity } from "./activity";
import { Command } from "./channel";
import { $, setStatus } from "./dom";
import { classify } from "./messages";
import { chosenStarter } from "./newproject";
import { endText, projectNameProblem, type PageState } from "./state";

export interface CreateHost {
  state: PageState;
  activity: Activity;
  log: (text: string) => void;
  updateControls: () => void;
  created: (name: string) => Promise<void>;
}

export function createProjectForm(host: CreateHost): void {
  const { state, activity } = host;
  $("new-project-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const input = $("new-project-name") as HTMLInputElement;
    const name = input.value.trim();
    if (!name || state.creating) return;
    const problem = projectNameProblem(name);
    if (problem) {
      setStatus($("create-status"), problem, "error");
      return;
    }
    state.creating = true;
    host.updateControls();
    activity.start(`Creating ${name}`);
    let lastError = "";
    const cmd = new Command(
      { command: "skeleton", name, starter: chosenStarter() },
      {
        onLine: (text) => {
          host.log(text);
          if (classify(text) === "error") lastError = text;
        },
        isLast: (text) => text.startsWith("❌ Project '"),
      },
    );
    void cmd.done.then(async (end) => {
      state.creating = false;
      host.updateControls();
      if (end.kind === "marker") {
        activity.finish(`✅ ${name} created`, "ok");
        input.value = "";
        await host.created(name);
      } else {
        activity.finish(endText(end, lastError), "error");
      }
    });
  });
}
