// The workspace page: projects, prompt, editor, output panel, settings.
// What runs and which provider is active always come from the server (the
// status route), on load and after every reconnect; the page keeps no such
// state of its own across reloads. This file creates the pieces and connects
// them; what happens when a project is shown, opened or deleted is in
// workspace.ts, and what each control allows is worked out in state.ts.
import type { Provider } from "./api";
import { Activity } from "./activity";
import { ConnectionMonitor } from "./channel";
import { $ } from "./dom";
import { FileEditor } from "./editor";
import { OutputPanel } from "./output";
import { SettingsDialog } from "./settings";
import { FileTree } from "./tree";
import { HistoryPanel } from "./history";
import { FixLoop } from "./fixloop";
import { BudgetView } from "./budget";
import { SourcePreview } from "./preview";
import { QuickOpen } from "./quickopen";
import { NewProject } from "./newproject";
import { FileActions } from "./fileops";
import { BuildOutput } from "./buildoutput";
import { Guide } from "./guide";
import { createProjectForm } from "./createproject";
import { ServerStatus } from "./status";
import { renderControls } from "./controls";
import { Generation } from "./generation";
import { ProviderBar } from "./providerbar";
import { RunControls } from "./runcontrols";
import { appMenu } from "./appmenu";
import { outputBar } from "./outputbar";
import { ProjectList } from "./projectlist";
import { BannerView } from "./banner";
import { listenForShortcuts } from "./keyboard";
import { splitter } from "./splitter";
import { Theme } from "./theme";
import { Workspace } from "./workspace";
import { bannerFor, createState, deriveControls, isRunning, type BannerEvent } from "./state";

const button = (id: string) => $(id) as HTMLButtonElement;

// The pieces below call each other through closures; every piece exists
// before the first event reaches any of them.

// ------------------------------------------------------------------ theme and output panel

const state = createState();
const theme = new Theme(button("theme-toggle"));
const panel: OutputPanel = new OutputPanel($("terminal"), theme.dark, {
  openPlace: (path, line) => workspace.openPlace(path, line),
});
theme.onChange((dark) => panel.setDark(dark));
theme.apply();
const log = (text: string) => workspace.log(text);

outputBar(panel, () => state.current);

// The output panel's height (by default a fifth of the window, so the editor
// gets most of it) and the file list's width.
splitter($("output-splitter"), {
  key: "vintrel-output-height",
  variable: "--output-h",
  min: 96,
  max: () => window.innerHeight - 160,
  initial: () => Math.round(window.innerHeight * 0.2),
  fromPointer: (m) => window.innerHeight - m.clientY,
  grow: "ArrowUp",
  shrink: "ArrowDown",
});
splitter($("tree-splitter"), {
  key: "vintrel-tree-width",
  variable: "--tree-w",
  min: 140,
  max: () => Math.min(600, window.innerWidth / 2),
  initial: () => 230,
  fromPointer: (m) => m.clientX - $("files-pane").getBoundingClientRect().left,
  grow: "ArrowRight",
  shrink: "ArrowLeft",
});

// ------------------------------------------------------------------ the pieces of a project

const newProject = new NewProject({
  log,
  busy: () => state.creating,
  setBusy: (busy) => {
    state.creating = busy;
    updateControls();
  },
  created: async (name) => {
    await workspace.loadProjects();
    workspace.select(name);
  },
  changed: (name) => {
    if (name === state.current) void workspace.loadTree();
  },
});

const fixLoopRunning = (project: string) => fixLoop.isRunning(project);
const historyPanel: HistoryPanel = new HistoryPanel({
  log,
  restored: (project) => workspace.changed(project),
  changed: () => updateControls(),
});
const fixLoop = new FixLoop({
  log,
  onCost: (name, total) => workspace.updateCost(name, total),
  changed: () => updateControls(),
  works: (project) => {
    if (project === state.current) runControls.fixLoopWorks();
  },
  finished: async (project) => {
    // The server's lists were read while the loop ran; it has ended now.
    state.serverFixLoops.delete(project);
    state.serverGenerating.delete(project);
    updateControls();
    await workspace.changed(project);
  },
});
const budget = new BudgetView();

const runActivity = new Activity($("run-status"));
const buildActivity = new Activity($("build-status"));
const generateActivity = new Activity($("generate-status"));
const createActivity = new Activity($("create-status"));

// The controls are derived from the state (state.ts), then written (controls.ts).
function updateControls(): void {
  renderControls(deriveControls(state, { fixLoopRunning, restoring: (p) => historyPanel.restoring(p) }), historyPanel);
}

const projectList = new ProjectList(
  $("project-list"),
  $("project-filter") as HTMLInputElement,
  { select: (name) => workspace.select(name), isRunning: (project) => isRunning(state, project) },
  () => state,
);

// A save from the editor is an entry of the history, and changes what a
// generation would send.
const editor = new FileEditor(
  (text) => {
    log(text);
    if (text.startsWith("💾 Saved")) {
      void historyPanel.reload();
      preview.schedule();
    }
  },
  () => preview.editorChanged(),
);
const preview = new SourcePreview({
  prompt: () => generation.promptBox.value,
  context: () => generation.contextBox.value,
  unsaved: (project) => {
    const file = editor.current;
    return file && file.project === project && !file.readOnly && editor.dirty ? file.path : null;
  },
  save: async () => {
    await editor.save();
    return !editor.dirty;
  },
});
const tree = new FileTree($("file-tree"), $("record-list"), {
  openText: (path, readOnly) => workspace.openFile(path, { readOnly }),
  openBinary: (path, size) => workspace.openBinary(path, size),
  chosen: (entry) => fileActions.update(entry),
});
const fileActions = new FileActions({
  project: () => state.current,
  tree,
  reload: () => workspace.loadTree(),
  log,
  openPath: () => (editor.current?.project === state.current ? (editor.current?.path ?? null) : null),
  moved: (from, to) => workspace.moved(from, to),
  removed: () => workspace.removed(),
});
const buildOutput = new BuildOutput();
const quickOpen = new QuickOpen(
  () => (state.current ? tree.paths() : []),
  (path) => workspace.openFile(path, { focus: true }),
);
button("refresh-tree").addEventListener("click", () => void workspace.loadTree());

createProjectForm({
  state,
  activity: createActivity,
  log,
  updateControls,
  created: async (name) => {
    await workspace.loadProjects();
    workspace.select(name);
  },
});
button("delete-project").addEventListener("click", () => void workspace.deleteShown());

// ------------------------------------------------------------------ generate, run, attach, stop, build

const generation: Generation = new Generation({
  state,
  activity: generateActivity,
  preview: () => preview,
  fixLoop: () => fixLoop,
  log,
  onCost: (name, total) => workspace.updateCost(name, total),
  updateControls,
  hasFile: (path) => tree.has(path),
  generated: () => guide.generationDone(),
  ended: (project) => workspace.changed(project),
});

const runControls = new RunControls({
  state,
  panel,
  log,
  runActivity,
  buildActivity,
  fixLoop,
  buildOutput,
  updateControls,
  renderProjects: () => projectList.render(),
  refreshStatus: () => serverStatus.refresh(),
  loadTree: () => workspace.loadTree(),
});
button("run-project").addEventListener("click", () => runControls.run());
button("cancel-generation").addEventListener("click", () => runControls.cancel());
button("stop-project").addEventListener("click", () => runControls.stop());
button("build-project").addEventListener("click", () => runControls.build());

// ------------------------------------------------------------------ server state, settings, first start

const providerBar = new ProviderBar({
  activeChanged: () => {
    preview.schedule();
    void guide.refresh();
  },
  providersChanged: () => preview.schedule(), // a provider's prices or limits may have changed
  activate: (id, status) => void settings.activate(id, status),
});
const showActiveProvider = (provider: string | null, model: string | null) => providerBar.showActive(provider, model);

const serverStatus = new ServerStatus({
  state,
  fixLoopRunning,
  activity: generateActivity,
  showActive: showActiveProvider,
  workEnded: (project) => void workspace.changed(project),
  attach: (project) => runControls.attach(project),
  changed: () => {
    updateControls();
    projectList.render();
  },
});

const settings = new SettingsDialog(
  showActiveProvider,
  (providers: Provider[]) => providerBar.showProviders(providers),
  () => void guide.refresh(),
);

const guide = new Guide({
  addKey: (activeProvider) => void settings.openForKey(activeProvider),
  setupRead: (setup) => providerBar.showSetup(setup),
  findLocal: () => void settings.openAndFind(),
  createProject: () => ($("new-project-name") as HTMLInputElement).focus(),
  describe: () => workspace.startDescribing(),
});

const workspace: Workspace = new Workspace({
  state,
  panel,
  editor,
  tree,
  preview,
  history: historyPanel,
  generation,
  projectList,
  budget,
  guide,
  newProject,
  activities: [runActivity, buildActivity, generateActivity],
  showing: [
    (project) => guide.setProjectShown(project !== null),
    (project) => fixLoop.show(project),
    (project) => preview.show(project),
    (project) => newProject.projectShown(project),
    (project) => void buildOutput.show(project),
    (project) => void budget.show(project),
  ],
  inputFor: (project) => runControls.inputFor(project),
  fixLoopRunning,
  attach: (project) => runControls.attach(project),
  refreshStatus: () => serverStatus.refresh(),
  showWorkElsewhere: () => serverStatus.showWorkElsewhere(),
  updateControls,
});

// ------------------------------------------------------------------ connection, menu, keyboard

const bannerView = new BannerView($("banner"));
const banner = (event: BannerEvent) => bannerView.show(bannerFor(event, state.shutDown, location.host));
const monitor = new ConnectionMonitor(
  () => banner("lost"),
  () => {
    banner("back");
    void workspace.reconnected();
  },
  () => banner("gone"),
);

appMenu({
  shuttingDown: (yes) => {
    state.shutDown = yes;
    if (yes) monitor.stop();
  },
});

listenForShortcuts(document, {
  save: () => void editor.save(),
  quickOpen: () => {
    if (state.current) quickOpen.show();
  },
  run: () => runControls.run(),
  stop: () => runControls.stop(),
});
editor.watchDisk(() => state.shutDown);
workspace.watchProjects(() => state.shutDown);

updateControls();
monitor.start();
// The first screen asks for the projects and for the server's state at once
// (neither needs the other), then for the guide's state, then comes back to
// the saved place; the terminal's chunk follows when the page is idle.
void Promise.all([workspace.loadProjects(), serverStatus.refresh()])
  .then(() => guide.refresh())
  .then(() => workspace.restorePlace())
  .then(() => panel.preload());
