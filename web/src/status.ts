// The server's state, read from the status route on load, after every
// reconnect and after a stop: what runs, what waits on the model, which
// provider is active. While the server reports work this page does not follow
// on a connection of its own, it is read again now and then to see it end.
import type { Activity } from "./activity";
import { api, type Status } from "./api";
import { $, errorText, setStatus } from "./dom";
import { applyStatus, shouldAttach, workElsewhereLabel, type PageState } from "./state";

const STATUS_POLL_MS = 2000;

export interface StatusHost {
  state: PageState;
  fixLoopRunning: (project: string) => boolean;
  activity: Activity; // beside Generate
  showActive: (provider: string | null, model: string | null) => void;
  workEnded: (project: string) => void; // reload what work elsewhere changed
  attach: (project: string) => void;
  changed: () => void; // controls and project list
}

export class ServerStatus {
  private poll = 0;

  constructor(private readonly host: StatusHost) {}

  // Shows beside the prompt that a generation or fix loop started elsewhere is
  // running for the shown project.
  showWorkElsewhere(): void {
    const label = workElsewhereLabel(this.host.state, this.host.fixLoopRunning);
    if (label === null || this.host.activity.busy) return;
    this.host.activity.start(label);
  }

  async refresh(): Promise<void> {
    const { state, fixLoopRunning } = this.host;
    window.clearTimeout(this.poll);
    let status: Status;
    try {
      status = await api<Status>("GET", "/api/status");
    } catch (e) {
      setStatus($("projects-status"), "❌ " + errorText(e), "error");
      return;
    }
    this.host.showActive(status.active_provider, status.active_model);
    const change = applyStatus(state, status, fixLoopRunning);
    const current = state.current;
    for (const { project, text } of change.ended) {
      if (project === current) this.host.activity.finish(text, "");
      this.host.workEnded(project);
    }
    this.showWorkElsewhere();
    window.clearTimeout(this.poll); // one poll, also when two reads overlapped
    if (change.poll) this.poll = window.setTimeout(() => void this.refresh(), STATUS_POLL_MS);
    if (current && shouldAttach(state, current, fixLoopRunning)) this.host.attach(current);
    this.host.changed();
  }
}
