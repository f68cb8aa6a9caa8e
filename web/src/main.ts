// The workspace page: projects, prompt, editor, output panel, settings.
// What runs and which provider is active always come from the server (the
// status route), on load and after every reconnect; the page keeps no such
// state of its own across reloads.
import { api, projectUrl, type ProjectEntry, type Provider, type SetupState, type TreeEntry } from "./api";
import { Activity } from "./activity";
import { ConnectionMonitor } from "./channel";
import { $, errorText, setStatus } from "./dom";
import { FileEditor, type OpenedFile } from "./editor";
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
import { showLastRun } from "./lastrun";
import { createProjectForm } from "./createproject";
import { fileName, mainCandidates, projectFileFor } from "./projectfiles";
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
import { savePlace as storePlace, savedPlace } from "./place";
import { splitter } from "./splitter";
import { Theme } from "./theme";
import {
  bannerFor,
  cancelAction,
  createState,
  deriveControls,
  isRunning as isRunningIn,
  shouldAttach,
  type BannerEvent,
} from "./state";

type Button = HTMLButtonElement;
const button = (id: string) => $(id) as Button;

// ------------------------------------------------------------------ theme and output panel

const theme = new Theme(button("theme-toggle"));
const output = new OutputPanel($("terminal"), theme.dark, { openPlace: (path, line) => openPlace(path, line) });
theme.onChange((dark) => output.setDark(dark));
theme.apply();

const panel = output;
function log(text: string): void {
  panel.append(text);
  // A run that found no main.py: offer to make one that starts another file.
  if (text === "❌ Error: main.py not found." && state.current) void offerMain(state.current);
}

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

// ------------------------------------------------------------------ state

const state = createState();

const newProject = new NewProject({
  log,
  busy: () => state.creating,
  setBusy: (busy) => {
    state.creating = busy;
    updateControls();
  },
  created: async (name) => {
    await loadProjects();
    selectProject(name);
  },
  changed: (name) => {
    if (name === state.current) void loadTree();
  },
});

const fixLoopRunning = (project: string) => fixLoop.isRunning(project);
const isRunning = (project: string) => isRunningIn(state, project);

// Refreshes what a restore or a fix changed: files, tree, history, costs.
async function afterChange(project: string): Promise<void> {
  await loadProjects();
  if (project === state.current) {
    await loadTree();
    await editor.checkDisk();
  }
}
const historyPanel = new HistoryPanel({ log, restored: afterChange, changed: () => updateControls() });
const fixLoop = new FixLoop({
  log,
  onCost: (name, total) => updateCost(name, total),
  changed: () => updateControls(),
  works: (project) => {
    if (project !== state.current) return;
    runActivity.stop();
    setStatus($("run-status"), "");
  },
  finished: async (project) => {
    // The server's lists were read while the loop ran; it has ended now.
    state.serverFixLoops.delete(project);
    state.serverGenerating.delete(project);
    updateControls();
    await afterChange(project);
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

// ------------------------------------------------------------------ projects

async function loadProjects(): Promise<void> {
  try {
    state.projects = await api<ProjectEntry[]>("GET", "/api/projects");
  } catch (e) {
    setStatus($("projects-status"), "❌ " + errorText(e), "error");
    return;
  }
  setStatus($("projects-status"), "");
  renderProjects();
  guide.setProjects(state.projects.length);
  void budget.refresh();
}

const projectList = new ProjectList(
  $("project-list"),
  $("project-filter") as HTMLInputElement,
  { select: (name) => selectProject(name), isRunning },
  () => state,
);
const renderProjects = () => projectList.render();

function updateCost(name: string, total: string): void {
  const entry = state.projects.find((p) => p.name === name);
  if (entry) entry.cost = Number(total);
  else state.projects.push({ name, cost: Number(total) });
  renderProjects();
  void budget.refresh();
}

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
  openText: (path, readOnly) => {
    const project = state.current;
    if (!project || !confirmDiscard()) return;
    void editor.open(project, path, readOnly).then(() => {
      tree.markOpen(editor.current?.path ?? null);
      savePlace();
    });
  },
  openBinary: (path, size) => {
    const project = state.current;
    if (!project || !confirmDiscard()) return;
    editor.showBinary(project, path, size);
    tree.markOpen(path);
  },
  chosen: (entry) => fileActions.update(entry),
});
const fileActions = new FileActions({
  project: () => state.current,
  tree,
  reload: () => loadTree(),
  log,
  openPath: () => (editor.current?.project === state.current ? (editor.current?.path ?? null) : null),
  moved: (from, to) => {
    if (from === to) void editor.checkDisk();
    else editor.renamed(to);
    savePlace();
  },
  removed: () => {
    editor.close();
    savePlace();
  },
});
const buildOutput = new BuildOutput();

// ------------------------------------------------------------------ the place kept across reloads

// The shown project and the file open in the editor, kept across reloads (place.ts).
function savePlace(): void {
  const file = editor.current?.project === state.current ? (editor.current?.path ?? null) : null;
  storePlace({ project: state.current, file });
}

// Comes back to the saved place once the projects are known: the project,
// its open file, and its last run's output (a running program's comes
// with the attach instead).
async function restorePlace(): Promise<void> {
  const place = savedPlace();
  if (!place.project || state.current || !state.projects.some((p) => p.name === place.project)) {
    if (!state.current) savePlace();
    return;
  }
  const project = place.project;
  selectProject(project);
  if (!isRunning(project)) void showLastRun(project, panel, log, () => project === state.current);
  await treeLoaded;
  if (state.current !== project || editor.current || !place.file || !tree.has(place.file)) return;
  await editor.open(project, place.file, tree.isRecord(place.file));
  tree.markOpen((editor.current as OpenedFile | null)?.path ?? null);
  savePlace();
}

// A traceback names a file by the path the program ran it from: the longest
// end of that path that is a file of the selected project is opened at the
// named line. False when the project has no such file.
function openPlace(path: string, line: number): boolean {
  const project = state.current;
  if (!project) return false;
  const rel = projectFileFor(path, (candidate) => tree.has(candidate));
  if (!rel) {
    setStatus($("output-search-status"), `${fileName(path)} is not a file of ${project}.`, "error");
    return false;
  }
  setStatus($("output-search-status"), "");
  if (editor.current?.project === project && editor.current.path === rel) {
    editor.goToLine(line);
    return true;
  }
  if (!confirmDiscard()) return true;
  void editor.open(project, rel, tree.isRecord(rel)).then(() => {
    tree.markOpen(editor.current?.path ?? null);
    savePlace();
    if (editor.current?.path === rel) editor.goToLine(line);
  });
  return true;
}

const quickOpen = new QuickOpen(
  () => (state.current ? tree.paths() : []),
  (path) => {
    const project = state.current;
    if (!project) return;
    if (editor.current?.project === project && editor.current.path === path) {
      editor.focus();
      return;
    }
    if (!confirmDiscard()) return;
    void editor.open(project, path, tree.isRecord(path)).then(() => {
      tree.markOpen(editor.current?.path ?? null);
      savePlace();
      editor.focus();
    });
  },
);

function confirmDiscard(): boolean {
  return !editor.dirty || confirm("Discard the unsaved changes in the editor?");
}

// The newest tree load of the selected project, awaited by restorePlace.
let treeLoaded: Promise<void> = Promise.resolve();

async function loadTree(): Promise<void> {
  const project = state.current;
  if (!project) return;
  try {
    await tree.load(project);
    tree.markOpen(editor.current?.path ?? null);
    setStatus($("tree-status"), "");
  } catch (e) {
    if (project === state.current) setStatus($("tree-status"), "❌ " + errorText(e), "error");
  }
  // Whatever reloads the tree may have changed the files a generation sends.
  if (project === state.current) void preview.refresh();
  void generation.loadHistory(project);
  void historyPanel.load(project);
}
button("refresh-tree").addEventListener("click", () => void loadTree());

function selectProject(name: string): void {
  if (name === state.current) return;
  if (!confirmDiscard()) return;
  state.current = name;
  editor.close();
  tree.clear();
  $("no-selection").hidden = true;
  guide.setProjectShown(true);
  $("project-view").hidden = false;
  $("project-title").textContent = name;
  for (const a of [runActivity, buildActivity, generateActivity]) a.stop();
  panel.setInput(runControls.inputFor(name));
  for (const id of ["run-status", "build-status", "generate-status", "project-status"]) setStatus($(id), "");
  renderProjects();
  fixLoop.show(name);
  preview.show(name);
  newProject.projectShown(name);
  void buildOutput.show(name);
  void budget.show(name);
  showWorkElsewhere();
  updateControls();
  savePlace();
  treeLoaded = loadTree();
  // A fix loop of this page streams its own runs already.
  if (shouldAttach(state, name, fixLoopRunning)) attach(name);
}

async function offerMain(project: string): Promise<void> {
  try {
    const entries = await api<TreeEntry[]>("GET", projectUrl(project, "/files"));
    newProject.mainMissing(project, mainCandidates(entries.map((e) => e.path)));
  } catch {
    // the offer is a help only
  }
}

createProjectForm({
  state,
  activity: createActivity,
  log,
  updateControls,
  created: async (name) => {
    await loadProjects();
    selectProject(name);
  },
});

button("delete-project").addEventListener("click", async () => {
  const name = state.current;
  if (!name || !confirm(`Delete the project "${name}" with all its files?`)) return;
  // The editor lets go of the project's file first, and a look at the disk
  // still under way ends, so nothing asks for a file of the project while it
  // goes away.
  editor.close();
  await editor.idle();
  try {
    await api("DELETE", projectUrl(name));
    log(`🗑 Project '${name}' deleted.`);
    state.current = null;
    fixLoop.show(null);
    preview.show(null);
    newProject.projectShown(null);
    void historyPanel.load(null);
    void budget.show(null);
    $("project-view").hidden = true;
    $("no-selection").hidden = false;
    guide.setProjectShown(false);
    savePlace();
    await loadProjects();
  } catch (e) {
    setStatus($("project-status"), "❌ " + errorText(e), "error");
  }
});

// ------------------------------------------------------------------ generate and prompt history

const generation: Generation = new Generation({
  state,
  activity: generateActivity,
  preview: () => preview,
  fixLoop: () => fixLoop,
  log,
  onCost: updateCost,
  updateControls,
  hasFile: (path) => tree.has(path),
  generated: () => guide.generationDone(),
  ended: async (project) => {
    await loadProjects();
    if (project === state.current) {
      await loadTree();
      await editor.checkDisk();
    }
  },
});

// ------------------------------------------------------------------ run, attach, stop, build

const runControls = new RunControls({
  state,
  panel,
  log,
  runActivity,
  buildActivity,
  fixLoop,
  buildOutput,
  updateControls,
  renderProjects,
  refreshStatus,
  loadTree,
});
const attach = (project: string) => runControls.attach(project);
const run = () => runControls.run();
const stop = () => runControls.stop();
const build = () => runControls.build();

button("run-project").addEventListener("click", run);
button("cancel-generation").addEventListener("click", () => {
  const project = state.current;
  if (!project) return;
  const action = cancelAction(state, project, fixLoopRunning);
  if (action === "own") {
    void fixLoop.cancel(project);
    return;
  }
  // A fix loop elsewhere between its model requests is running the program: stop that.
  void fixLoop.cancel(project, action).then(() => refreshStatus());
});
button("stop-project").addEventListener("click", stop);
button("build-project").addEventListener("click", build);

// ------------------------------------------------------------------ server state

const providerBar = new ProviderBar({
  activeChanged: () => {
    preview.schedule();
    void refreshSetup();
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
  workEnded: (project) => void afterChange(project),
  attach,
  changed: () => {
    updateControls();
    renderProjects();
  },
});
function refreshStatus(): Promise<void> {
  return serverStatus.refresh();
}
function showWorkElsewhere(): void {
  serverStatus.showWorkElsewhere();
}

const settings = new SettingsDialog(
  showActiveProvider,
  (providers: Provider[]) => providerBar.showProviders(providers),
  () => void refreshSetup(),
);

// ------------------------------------------------------------------ first start

let activeProvider: string | null = null;
const guide = new Guide({
  addKey: () => void settings.openForKey(activeProvider),
  findLocal: () => void settings.openAndFind(),
  createProject: () => ($("new-project-name") as HTMLInputElement).focus(),
  describe: () => {
    if (!state.current && state.projects.length) selectProject(state.projects[0].name);
    if (!state.current) {
      setStatus($("guide-status"), "Create a project first.", "error");
      ($("new-project-name") as HTMLInputElement).focus();
      return;
    }
    setStatus($("guide-status"), "");
    generation.promptBox.focus();
  },
});

// The guide's state and the header's word on a provider without a key,
// from the server.
async function refreshSetup(): Promise<void> {
  let setup: SetupState;
  try {
    setup = await api<SetupState>("GET", "/api/setup");
  } catch {
    return; // the status line of the projects reports a server that does not answer
  }
  activeProvider = setup.active_provider;
  guide.setup(setup);
  providerBar.showSetup(setup);
}

// ------------------------------------------------------------------ connection banner

const bannerView = new BannerView($("banner"));
const banner = (event: BannerEvent) => bannerView.show(bannerFor(event, state.shutDown, location.host));
const monitor = new ConnectionMonitor(
  () => banner("lost"),
  () => {
    banner("back");
    void (async () => {
      await loadProjects();
      await refreshStatus();
      if (state.current) await loadTree();
      await editor.checkDisk();
    })();
  },
  () => banner("gone"),
);

// ------------------------------------------------------------------ readme and shutdown

appMenu({
  shuttingDown: (yes) => {
    state.shutDown = yes;
    if (yes) monitor.stop();
  },
});

// ------------------------------------------------------------------ keyboard and disk checks

listenForShortcuts(document, {
  save: () => void editor.save(),
  quickOpen: () => {
    if (state.current) quickOpen.show();
  },
  run,
  stop,
});

// A file open in the editor is compared with the disk when the page comes
// back into view and every few seconds while it is shown.
document.addEventListener("visibilitychange", () => {
  if (!document.hidden) void editor.checkDisk();
});
window.setInterval(() => {
  if (!document.hidden && !state.shutDown) void editor.checkDisk();
}, 4000);

window.addEventListener("beforeunload", (e) => {
  if (editor.dirty) e.preventDefault();
});

updateControls();
monitor.start();
// The first screen asks for the projects and for the server's state at once
// (neither needs the other), then for the guide's state, then comes back to
// the saved place; the terminal's chunk follows when the page is idle.
void Promise.all([loadProjects(), refreshStatus()])
  .then(refreshSetup)
  .then(restorePlace)
  .then(() => panel.preload());
