// The file editor: CodeMirror with Python highlighting, line numbers, search
// and Ctrl+S. It remembers the version (content hash) of the text it opened
// and sends it with every save, so the server refuses to overwrite a file
// that changed meanwhile. A change on disk is picked up: with no unsaved
// edits the editor reloads, otherwise it shows both versions and the user
// chooses.
import { EditorState, Compartment, type Extension } from "@codemirror/state";
import {
  EditorView,
  keymap,
  lineNumbers,
  highlightActiveLine,
  highlightActiveLineGutter,
  drawSelection,
  highlightSpecialChars,
} from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { search, searchKeymap, highlightSelectionMatches } from "@codemirror/search";
import { syntaxHighlighting, HighlightStyle, indentOnInput, indentUnit, bracketMatching } from "@codemirror/language";
import { python } from "@codemirror/lang-python";
import { tags as t } from "@lezer/highlight";
import { api, HttpError, projectUrl, type FileContent } from "./api";
import { $, errorText, formatBytes, setStatus } from "./dom";

// Colours come from the style sheet's variables, so one style serves both themes.
export const highlight = HighlightStyle.define([
  { tag: [t.keyword, t.controlKeyword, t.definitionKeyword, t.moduleKeyword], color: "var(--syn-keyword)" },
  { tag: [t.string, t.special(t.string)], color: "var(--syn-string)" },
  { tag: [t.comment, t.lineComment], color: "var(--syn-comment)", fontStyle: "italic" },
  { tag: [t.number, t.bool, t.null], color: "var(--syn-number)" },
  { tag: [t.function(t.variableName), t.function(t.propertyName)], color: "var(--syn-function)" },
  { tag: [t.definition(t.variableName), t.className, t.definition(t.className)], color: "var(--syn-definition)" },
  { tag: [t.operator, t.punctuation], color: "var(--syn-operator)" },
]);

export const baseTheme = EditorView.theme({
  "&": { height: "100%", fontSize: "13px", backgroundColor: "var(--editor-bg)", color: "var(--text)" },
  ".cm-scroller": { fontFamily: "ui-monospace, 'DejaVu Sans Mono', 'Liberation Mono', monospace" },
  ".cm-gutters": { backgroundColor: "var(--panel)", color: "var(--muted)", borderRight: "1px solid var(--border)" },
  ".cm-activeLine": { backgroundColor: "var(--active-line)" },
  ".cm-activeLineGutter": { backgroundColor: "var(--active-line)" },
  "&.cm-focused": { outline: "2px solid var(--focus)" },
  ".cm-cursor": { borderLeftColor: "var(--text)" },
  "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: "var(--selection)" },
  ".cm-panels": { backgroundColor: "var(--panel)", color: "var(--text)" },
  ".cm-textfield": { backgroundColor: "var(--input-bg)", color: "var(--text)", border: "1px solid var(--border)" },
  ".cm-button": { backgroundImage: "none", backgroundColor: "var(--button-bg)", color: "var(--text)" },
});

function languageFor(path: string): Extension {
  return /\.pyw?$/i.test(path) ? python() : [];
}

function baseExtensions(label: string, language: Extension, readOnly: boolean): Extension[] {
  return [
    lineNumbers(),
    highlightActiveLineGutter(),
    highlightSpecialChars(),
    drawSelection(),
    highlightActiveLine(),
    highlightSelectionMatches(),
    bracketMatching(),
    syntaxHighlighting(highlight),
    baseTheme,
    search({ top: true }),
    // In the tab order also when read-only, so that a long file can be
    // scrolled from the keyboard (an editable one is focusable anyway).
    EditorView.contentAttributes.of({ "aria-label": label, tabindex: "0" }),
    EditorState.readOnly.of(readOnly),
    EditorView.editable.of(!readOnly),
    language,
  ];
}

export interface OpenedFile {
  project: string;
  path: string;
  version: string;
  readOnly: boolean;
}

export class FileEditor {
  private view: EditorView | null = null;
  private diskView: EditorView | null = null;
  private file: OpenedFile | null = null;
  private savedText = "";
  private diskCopy: FileContent | null = null; // the disk version while in conflict
  private readonly language = new Compartment();
  private checking = false;

  constructor(
    private readonly log: (text: string) => void,
    private readonly onChange: () => void,
  ) {
    $("save-file").addEventListener("click", () => void this.save());
    $("conflict-take-disk").addEventListener("click", () => this.takeDisk());
    $("conflict-keep-mine").addEventListener("click", () => this.keepMine());
  }

  get current(): OpenedFile | null {
    return this.file;
  }
  get dirty(): boolean {
    return this.view !== null && this.view.state.doc.toString() !== this.savedText;
  }
  get inConflict(): boolean {
    return this.diskCopy !== null;
  }

  close(): void {
    this.view?.destroy();
    this.view = null;
    this.file = null;
    this.endConflict();
    $("editor-host").hidden = true;
    $("binary-note").hidden = true;
    $("editor-placeholder").hidden = false;
    $("editor-path").textContent = "No file open";
    setStatus($("editor-status"), "");
    this.update();
  }

  // Shows that a file is not text; the editor does not open it.
  showBinary(project: string, path: string, size: number): void {
    this.close();
    $("editor-placeholder").hidden = true;
    const note = $("binary-note");
    note.hidden = false;
    note.textContent = `${path} is a binary file (${formatBytes(size)}). It is not opened as text, so it cannot be damaged here.`;
    $("editor-path").textContent = path;
    void project;
  }

  async open(project: string, path: string, readOnly: boolean): Promise<void> {
    let data: FileContent;
    try {
      data = await api<FileContent>("GET", projectUrl(project, "/file?file=" + encodeURIComponent(path)));
    } catch (e) {
      setStatus($("editor-status"), "❌ " + errorText(e), "error");
      this.log(`❌ Could not open ${path}: ${errorText(e)}`);
      return;
    }
    if (data.binary) {
      this.showBinary(project, path, data.size);
      return;
    }
    this.close();
    this.file = { project, path, version: data.version, readOnly };
    this.savedText = data.content;
    const host = $("editor-host");
    host.hidden = false;
    $("editor-placeholder").hidden = true;
    this.view = new EditorView({
      parent: host,
      state: EditorState.create({
        doc: data.content,
        extensions: [
          ...baseExtensions(`Contents of ${path}`, [], readOnly),
          this.language.of(languageFor(path)),
          history(),
          indentOnInput(),
          // Python's convention: four spaces a level. Tab indents; Esc then
          // Tab moves the focus on, as everywhere in CodeMirror.
          indentUnit.of("    "),
          EditorState.tabSize.of(4),
          keymap.of([
            { key: "Mod-s", preventDefault: true, run: () => (void this.save(), true) },
            ...searchKeymap,
            ...historyKeymap,
            ...defaultKeymap,
            indentWithTab,
          ]),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) this.update();
          }),
        ],
      }),
    });
    $("editor-path").textContent = path + (readOnly ? " (project record, read-only)" : "");
    setStatus($("editor-status"), "");
    this.update();
  }

  focus(): void {
    this.view?.focus();
  }

  // Puts the cursor at the start of line `n` (1-based, kept within the
  // file), shows it in the middle of the view, and focuses the editor.
  goToLine(n: number): void {
    const view = this.view;
    if (!view) return;
    const line = view.state.doc.line(Math.max(1, Math.min(n, view.state.doc.lines)));
    view.dispatch({ selection: { anchor: line.from }, effects: EditorView.scrollIntoView(line.from, { y: "center" }) });
    view.focus();
  }

  private update(): void {
    const canSave = this.file !== null && !this.file.readOnly && this.dirty && !this.inConflict;
    ($("save-file") as HTMLButtonElement).disabled = !canSave;
    $("editor-dirty").hidden = !this.dirty;
    this.onChange();
  }

  async save(): Promise<void> {
    const file = this.file;
    if (!file || !this.view || file.readOnly || this.inConflict) return;
    const content = this.view.state.doc.toString();
    // "warning": saved, but the history could not record it.
    let warning = "";
    try {
      ({ warning = "" } = await api<{ warning?: string }>("POST", projectUrl(file.project, "/save"), {
        file_path: file.path,
        content,
        base_version: file.version,
      }));
    } catch (e) {
      if (e instanceof HttpError && e.status === 409) {
        // Changed on disk since it was opened: show both, write nothing.
        setStatus($("editor-status"), "⚠️ " + e.message + ". Choose which version to keep.", "error");
        await this.checkDisk();
        return;
      }
      setStatus($("editor-status"), "❌ " + errorText(e), "error");
      this.log(`❌ Could not save ${file.path}: ${errorText(e)}`);
      return;
    }
    if (this.file !== file) return;
    this.savedText = content;
    // The new version is what the server now holds; ask for its hash.
    await this.refreshVersion(content);
    setStatus($("editor-status"), warning ? "✅ Saved. " + warning : "✅ Saved", warning ? "error" : "ok");
    this.log(`💾 Saved ${file.path}`);
    if (warning) this.log(warning);
    this.update();
  }

  private async refreshVersion(expected: string): Promise<void> {
    const file = this.file;
    if (!file) return;
    try {
      const data = await api<FileContent>("GET", projectUrl(file.project, "/file?file=" + encodeURIComponent(file.path)));
      if (this.file === file && data.content === expected) file.version = data.version;
    } catch {
      // Checked again at the next look at the disk.
    }
  }

  // Compares the open file with the disk: reloads a clean editor, shows both
  // versions for one with unsaved edits.
  async checkDisk(): Promise<void> {
    const file = this.file;
    if (!file || !this.view || this.checking) return;
    this.checking = true;
    try {
      let data: FileContent;
      try {
        data = await api<FileContent>("GET", projectUrl(file.project, "/file?file=" + encodeURIComponent(file.path)));
      } catch (e) {
        if (e instanceof HttpError && e.status === 404) {
          setStatus($("editor-status"), "⚠️ The file was removed on disk.", "error");
          return;
        }
        throw e;
      }
      if (this.file !== file || data.version === file.version) return;
      if (data.binary) {
        this.showBinary(file.project, file.path, data.size);
        return;
      }
      if (!this.dirty) {
        this.replaceText(data.content);
        file.version = data.version;
        this.savedText = data.content;
        setStatus($("editor-status"), "↻ Reloaded: the file changed on disk.", "ok");
        this.update();
      } else {
        this.startConflict(data);
      }
    } catch (e) {
      setStatus($("editor-status"), "❌ " + errorText(e), "error");
    } finally {
      this.checking = false;
    }
  }

  private replaceText(text: string): void {
    if (!this.view) return;
    const view = this.view;
    const head = Math.min(view.state.selection.main.head, text.length);
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, selection: { anchor: head } });
  }

  private startConflict(disk: FileContent): void {
    if (!this.file) return;
    this.diskCopy = disk;
    // An earlier note ("↻ Reloaded", "Kept your version") no longer applies.
    setStatus($("editor-status"), "");
    $("conflict").hidden = false;
    $("editor-area").classList.add("split");
    const host = $("disk-host");
    host.hidden = false;
    this.diskView?.destroy();
    this.diskView = new EditorView({
      parent: host,
      state: EditorState.create({
        doc: disk.content,
        extensions: baseExtensions(`Version on disk of ${this.file.path}`, languageFor(this.file.path), true),
      }),
    });
    this.update();
  }

  private endConflict(): void {
    if (this.diskCopy) setStatus($("editor-status"), "");
    this.diskCopy = null;
    this.diskView?.destroy();
    this.diskView = null;
    $("conflict").hidden = true;
    $("disk-host").hidden = true;
    $("editor-area").classList.remove("split");
  }

  private takeDisk(): void {
    const disk = this.diskCopy;
    if (!disk || !this.file) return;
    this.replaceText(disk.content);
    this.savedText = disk.content;
    this.file.version = disk.version;
    this.endConflict();
    setStatus($("editor-status"), "Took the version on disk.", "ok");
    this.update();
  }

  // Keeps the edits; the next save knowingly replaces the disk version seen here.
  private keepMine(): void {
    const disk = this.diskCopy;
    if (!disk || !this.file) return;
    this.file.version = disk.version;
    this.savedText = disk.content;
    this.endConflict();
    setStatus($("editor-status"), "Kept your version: Save replaces the one on disk.", "ok");
    this.update();
    this.focus();
  }
}
