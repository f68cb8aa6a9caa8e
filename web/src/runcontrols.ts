// Run, attach, Stop and Build for the shown project: each a command on a
// connection of its own; a run's or attach's output streams into the output
// panel, and typing there goes back to the program on that connection.
import type { Activity } from "./activity";
import type { BuildOutput } from "./buildoutput";
import { Command } from "./channel";
import { $, setStatus } from "./dom";
import type { FixLoop } from "./fixloop";
import { classify, exitCode } from "./messages";
import type { InputSink, OutputPanel } from "./output";
import { cancelAction, endText, isRunning, runOutcome, STOPPED, type PageState } from "./state";

export interface RunHost {
  state: PageState;
  panel: OutputPanel;
  log: (text: string) => void;
  runActivity: Activity;
  buildActivity: Activity;
  fixLoop: FixLoop;
  buildOutput: BuildOutput;
  updateControls: () => void;
  renderProjects: () => void;
  refreshStatus: () => Promise<void>;
  loadTree: () => Promise<void>;
}

export class RunControls {
  // Where typing goes for each project whose program this page follows.
  private readonly inputs = new Map<string, InputSink>();

  constructor(private readonly host: RunHost) {}

  inputFor(project: string): InputSink | null {
    return this.inputs.get(project) ?? null;
  }

  // Streams a program's output until PROCESS_STOPPED: a run, or an attach to a
  // program that is already running (its output so far comes first).
  private stream(project: string, message: Record<string, unknown>, label: string, since = performance.now()): void {
    const { state, panel, log } = this.host;
    let exit = "";
    state.stopping.delete(project);
    const cmd = new Command(message, {
      onLine: (text) => {
        const level = classify(text);
        // A program ended by a signal after Stop was pressed here was stopped
        // as asked: that is said so, not as a failure with a signal number.
        const code = exitCode(text);
        if (code !== null && code < 0 && state.stopping.has(project)) text = STOPPED;
        log(text);
        if (level === "exit-bad" || level === "exit-ok" || level === "error") exit = text;
      },
      onOutput: (batch) => panel.appendOutput(batch),
      onPrinted: (text, from) => panel.appendPrinted(text, from),
    });
    // Typing in the output panel goes to this program, on this connection.
    const sink: InputSink = {
      line: (text) => void cmd.send({ command: "input", project, text }),
      end: () => void cmd.send({ command: "eof", project }),
      interrupt: () => void cmd.send({ command: "interrupt", project }),
    };
    this.inputs.set(project, sink);
    if (project === state.current) panel.setInput(sink);
    state.streams.set(project, cmd);
    if (project === state.current) this.host.runActivity.start(label, since);
    if (project === state.current) this.host.fixLoop.withdraw();
    this.host.updateControls();
    this.host.renderProjects();
    void cmd.done.then((end) => {
      if (this.inputs.get(project) === sink) {
        this.inputs.delete(project);
        if (project === state.current) panel.setInput(null);
      }
      if (state.streams.get(project) === cmd) state.streams.delete(project);
      if (end.kind === "marker") state.serverRunning.delete(project);
      this.host.updateControls();
      this.host.renderProjects();
      if (project !== state.current) return;
      state.stopping.delete(project);
      // A fix loop elsewhere goes on with its own fix of this run.
      const outcome = runOutcome(end, exit, state.serverFixLoops.has(project));
      this.host.runActivity.finish(outcome.text, outcome.kind);
      if (outcome.offerFix) this.host.fixLoop.offer(project);
    });
  }

  attach(project: string): void {
    const { state } = this.host;
    if (state.streams.has(project)) return;
    this.host.log(`🔗 Attaching to ${project}…`);
    // The run's clock starts when the program started (the server's local time).
    const started = Date.parse(state.serverRunning.get(project) ?? "");
    const since = Number.isFinite(started) ? performance.now() - Math.max(0, Date.now() - started) : performance.now();
    this.stream(project, { command: "attach", project, batch: true, terminal: true }, `Running ${project}`, since);
  }

  // A fix loop of this page took over the shown project's program: the
  // loop's own lines say how the run goes from here.
  fixLoopWorks(): void {
    this.host.runActivity.stop();
    setStatus($("run-status"), "");
  }

  run(): void {
    const project = this.host.state.current;
    if (!project || isRunning(this.host.state, project)) return;
    this.stream(project, { command: "run", project, batch: true, terminal: true }, `Running ${project}`);
  }

  stop(): void {
    const { state } = this.host;
    const project = state.current;
    if (!project || !isRunning(state, project)) return;
    ($("stop-project") as HTMLButtonElement).disabled = true;
    state.stopping.add(project);
    const cmd = new Command({ command: "stop", project }, { onLine: this.host.log });
    void cmd.done.then(async (end) => {
      if (end.kind !== "marker") setStatus($("run-status"), endText(end, ""), "error");
      await this.host.refreshStatus();
    });
  }

  // Cancel: a fix loop of this page cancels its own step; work elsewhere
  // (a generation, or a fix loop between its model requests, which is
  // running the program) is cancelled or stopped as the server's status
  // says, and the status is read again after.
  cancel(): void {
    const { state, fixLoop } = this.host;
    const project = state.current;
    if (!project) return;
    const action = cancelAction(state, project, (p) => fixLoop.isRunning(p));
    if (action === "own") {
      void fixLoop.cancel(project);
      return;
    }
    void fixLoop.cancel(project, action).then(() => this.host.refreshStatus());
  }

  build(): void {
    const { state, buildActivity } = this.host;
    const project = state.current;
    if (!project || state.building.has(project)) return;
    state.building.add(project);
    this.host.updateControls();
    buildActivity.start("Building");
    const cmd = new Command(
      { command: "build", project },
      {
        onLine: this.host.log,
        // A build sends no marker; these are its last lines.
        isLast: (text) =>
          text.startsWith("🏆 Build Success!") ||
          text.startsWith("❌ Build Failed.") ||
          text.startsWith("❌ Could not find main.py"),
      },
    );
    void cmd.done.then(async (end) => {
      state.building.delete(project);
      this.host.updateControls();
      if (project === state.current) {
        if (end.kind === "last" && end.line.startsWith("🏆")) buildActivity.finish(end.line, "ok");
        else buildActivity.finish(endText(end, ""), "error");
        void this.host.buildOutput.show(project);
        await this.host.loadTree();
      }
    });
  }
}
