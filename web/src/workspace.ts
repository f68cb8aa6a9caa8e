// The shown project and what follows from it: which project is shown, its
// file tree, the file open in the editor, and the place kept across reloads.
// Selecting or deleting a project tells every part that shows something of
// one; opening a file (from the tree, a traceback or quick open) asks before
// unsaved edits are dropped and keeps the place.
import { api, projectUrl, type ProjectEntry, type TreeEntry } from "./api";
import type { Activity } from "./activity";
import type { BudgetView } from "./budget";
import { $, errorText, setStatus } from "./dom";
import type { FileEditor, OpenedFile } from "./editor";
import type { Generation } from "./generation";
import type { Guide } from "./guide";
import type { HistoryPanel } from "./history";
import type { NewProject } from "./newproject";
import type { InputSink, OutputPanel } from "./output";
import { savePlace as storePlace, savedPlace } from "./place";
import type { SourcePreview } from "./preview";
import type { ProjectList } from "./projectlist";
import { fileName, mainCandidates, projectFileFor } from "./projectfiles";
import { showLastRun } from "./lastrun";
import { isRunning, shouldAttach, type PageState } from "./state";
import type { FileTree } from "./tree";

export interface WorkspaceParts {
  state: PageState;
  panel: OutputPanel;
  editor: FileEditor;
  tree: FileTree;
  preview: SourcePreview;
  history: HistoryPanel;
  generation: Generation;
  projectList: ProjectList;
  budget: BudgetView;
  guide: Guide;
  newProject: NewProject;
  // The activity lines of the shown project, ended when another is shown.
  activities: Activity[];
  // Each is told which project is shown now (null: none).
  showing: Array<(project: string | null) => void>;
  inputFor: (project: string) => InputSink | null;
  fixLoopRunning: (project: string) => boolean;
  attach: (project: string) => void;
  refreshStatus: () => Promise<void>;
  showWorkElsewhere: () => void;
  updateControls: () => void;
}

// A file opened from somewhere: `line` is where the cursor goes, `focus`
// hands the keyboard to the editor.
interface OpenRequest {
  readOnly?: boolean;
  line?: number;
  focus?: boolean;
}

export class Workspace {
  // The newest tree load of the shown project, awaited by restorePlace.
  private treeLoaded: Promise<void> = Promise.resolve();
  private listLoads = 0;

  constructor(private readonly parts: WorkspaceParts) {}

  private get state(): PageState {
    return this.parts.state;
  }

  // Every line for the output panel goes through here. A run that found no
  // main.py leads to an offer to make one that starts another file.
  log(text: string): void {
    this.parts.panel.append(text);
    if (text === "❌ Error: main.py not found." && this.state.current) void this.offerMain(this.state.current);
  }

  // ---------------------------------------------------------------- projects

  async loadProjects(): Promise<void> {
    // Only the newest list counts: an older answer may predate a project
    // created since.
    const load = ++this.listLoads;
    let projects: ProjectEntry[];
    try {
      projects = await api<ProjectEntry[]>("GET", "/api/projects");
    } catch (e) {
      if (load === this.listLoads) setStatus($("projects-status"), "❌ " + errorText(e), "error");
      return;
    }
    if (load !== this.listLoads) return;
    this.state.projects = projects;
    setStatus($("projects-status"), "");
    // The shown project was deleted elsewhere (another tab, or on disk while
    // the server was down): the page lets go of it.
    const shown = this.state.current;
    if (shown && !this.state.projects.some((p) => p.name === shown)) {
      this.parts.editor.close();
      this.forgetShown();
      this.log(`⚠️ Project '${shown}' no longer exists.`);
    }
    this.parts.projectList.render();
    this.parts.guide.setProjects(this.state.projects.length);
    void this.parts.budget.refresh();
  }

  // A project's total cost changed (a generation or a fix was charged).
  updateCost(name: string, total: string): void {
    const entry = this.state.projects.find((p) => p.name === name);
    if (entry) entry.cost = Number(total);
    else this.state.projects.push({ name, cost: Number(total) });
    this.parts.projectList.render();
    void this.parts.budget.refresh();
  }

  // Refreshes what a generation, a restore or a fix changed: files, tree,
  // history, costs.
  async changed(project: string): Promise<void> {
    await this.loadProjects();
    if (project === this.state.current) {
      await this.loadTree();
      await this.parts.editor.checkDisk();
    }
  }

  // The connection came back: everything the server may have changed since.
  async reconnected(): Promise<void> {
    await this.loadProjects();
    await this.parts.refreshStatus();
    if (this.state.current) await this.loadTree();
    await this.parts.editor.checkDisk();
  }

  select(name: string): void {
    const { state, editor, tree, panel } = this.parts;
    if (name === state.current) return;
    if (!this.confirmDiscard()) return;
    state.current = name;
    editor.close();
    tree.clear();
    $("no-selection").hidden = true;
    $("project-view").hidden = false;
    $("project-title").textContent = name;
    for (const a of this.parts.activities) a.stop();
    panel.setInput(this.parts.inputFor(name));
    for (const id of ["run-status", "build-status", "generate-status", "project-status"]) setStatus($(id), "");
    this.parts.projectList.render();
    for (const part of this.parts.showing) part(name);
    this.parts.showWorkElsewhere();
    this.parts.updateControls();
    this.savePlace();
    this.treeLoaded = this.loadTree();
    // A fix loop of this page streams its own runs already.
    if (shouldAttach(state, name, this.parts.fixLoopRunning)) this.parts.attach(name);
  }

  // The guide's last step: the prompt of the shown project, or of the first
  // one when none is shown; without a project, the form that creates one.
  startDescribing(): void {
    if (!this.state.current && this.state.projects.length) this.select(this.state.projects[0].name);
    if (!this.state.current) {
      setStatus($("guide-status"), "Create a project first.", "error");
      ($("new-project-name") as HTMLInputElement).focus();
      return;
    }
    setStatus($("guide-status"), "");
    this.parts.generation.promptBox.focus();
  }

  // Deletes the shown project after the user confirms it.
  async deleteShown(): Promise<void> {
    const { state, editor } = this.parts;
    const name = state.current;
    if (!name || !confirm(`Delete the project "${name}" with all its files?`)) return;
    // The editor lets go of the project's file first, and a look at the disk
    // still under way ends, so nothing asks for a file of the project while it
    // goes away.
    editor.close();
    await editor.idle();
    try {
      await api("DELETE", projectUrl(name));
      this.log(`🗑 Project '${name}' deleted.`);
      this.forgetShown();
      await this.loadProjects();
    } catch (e) {
      setStatus($("project-status"), "❌ " + errorText(e), "error");
    }
  }

  // No project is shown any more.
  private forgetShown(): void {
    this.state.current = null;
    this.parts.tree.clear();
    for (const part of this.parts.showing) part(null);
    void this.parts.history.load(null);
    $("project-view").hidden = true;
    $("no-selection").hidden = false;
    this.savePlace();
    this.parts.updateControls();
  }

  // The list of projects is read again whenever the page comes back into
  // view, so a project deleted in another tab does not stay shown here.
  watchProjects(stopped: () => boolean): void {
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden && !stopped()) void this.loadProjects();
    });
  }

  async loadTree(): Promise<void> {
    const { state, tree, editor } = this.parts;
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
    if (project === state.current) void this.parts.preview.refresh();
    void this.parts.generation.loadHistory(project);
    void this.parts.history.load(project);
  }

  private async offerMain(project: string): Promise<void> {
    try {
      const entries = await api<TreeEntry[]>("GET", projectUrl(project, "/files"));
      this.parts.newProject.mainMissing(project, mainCandidates(entries.map((e) => e.path)));
    } catch {
      // the offer is a help only
    }
  }

  // ---------------------------------------------------------------- files

  confirmDiscard(): boolean {
    return !this.parts.editor.dirty || confirm("Discard the unsaved changes in the editor?");
  }

  // Opens a file of the shown project. The file already open is not read
  // again; the cursor and the keyboard go to it as asked.
  openFile(path: string, request: OpenRequest = {}): void {
    const { state, editor, tree } = this.parts;
    const project = state.current;
    if (!project) return;
    if (editor.current?.project === project && editor.current.path === path && request.line !== undefined) {
      editor.goToLine(request.line);
      return;
    }
    if (editor.current?.project === project && editor.current.path === path && request.focus) {
      editor.focus();
      return;
    }
    if (!this.confirmDiscard()) return;
    void editor.open(project, path, request.readOnly ?? tree.isRecord(path)).then(() => {
      tree.markOpen(editor.current?.path ?? null);
      this.savePlace();
      if (request.line !== undefined && editor.current?.path === path) editor.goToLine(request.line);
      if (request.focus) editor.focus();
    });
  }

  // A binary file is named in the editor, not opened.
  openBinary(path: string, size: number): void {
    const project = this.state.current;
    if (!project || !this.confirmDiscard()) return;
    this.parts.editor.showBinary(project, path, size);
    this.parts.tree.markOpen(path);
  }

  // A traceback names a file by the path the program ran it from: the longest
  // end of that path that is a file of the shown project is opened at the
  // named line. False when the project has no such file.
  openPlace(path: string, line: number): boolean {
    const project = this.state.current;
    if (!project) return false;
    const rel = projectFileFor(path, (candidate) => this.parts.tree.has(candidate));
    if (!rel) {
      setStatus($("output-search-status"), `${fileName(path)} is not a file of ${project}.`, "error");
      return false;
    }
    setStatus($("output-search-status"), "");
    this.openFile(rel, { line });
    return true;
  }

  // The open file was moved or renamed by the file actions (from === to: its
  // content may have changed).
  moved(from: string, to: string): void {
    if (from === to) void this.parts.editor.checkDisk();
    else this.parts.editor.renamed(to);
    this.savePlace();
  }

  // The open file was deleted.
  removed(): void {
    this.parts.editor.close();
    this.savePlace();
  }

  // ---------------------------------------------------------------- the place kept across reloads

  savePlace(): void {
    const { state, editor } = this.parts;
    const file = editor.current?.project === state.current ? (editor.current?.path ?? null) : null;
    storePlace({ project: state.current, file });
  }

  // Comes back to the saved place once the projects are known: the project,
  // its open file, and its last run's output (a running program's comes
  // with the attach instead).
  async restorePlace(): Promise<void> {
    const { state, editor, tree } = this.parts;
    const place = savedPlace();
    if (!place.project || state.current || !state.projects.some((p) => p.name === place.project)) {
      if (!state.current) this.savePlace();
      return;
    }
    const project = place.project;
    this.select(project);
    const log = (text: string) => this.log(text);
    if (!isRunning(state, project)) void showLastRun(project, this.parts.panel, log, () => project === state.current);
    await this.treeLoaded;
    if (state.current !== project || editor.current || !place.file || !tree.has(place.file)) return;
    await editor.open(project, place.file, tree.isRecord(place.file));
    // (The check above narrowed `current` to null; the open has set it since.)
    tree.markOpen((editor.current as OpenedFile | null)?.path ?? null);
    this.savePlace();
  }
}
