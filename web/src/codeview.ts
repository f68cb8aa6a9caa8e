// CodeMirror for the page: the file editor's view, the read-only view of the
// version on disk in a conflict (with what differs from the user's text
// marked), and the shared highlighting and theme. Loaded only when a file is
// first opened (or a diff shown), so the first screen does not wait for it.
import { EditorState, type Extension } from "@codemirror/state";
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
import { unifiedMergeView } from "@codemirror/merge";
import { syntaxHighlighting, HighlightStyle, indentOnInput, indentUnit, bracketMatching } from "@codemirror/language";
import { python } from "@codemirror/lang-python";
import { tags as t } from "@lezer/highlight";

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

export function languageFor(path: string): Extension {
  return /\.pyw?$/i.test(path) ? python() : [];
}

export function baseExtensions(label: string, language: Extension, readOnly: boolean): Extension[] {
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


// What the file editor needs of a view, so that it does not load CodeMirror itself.
export interface CodeView {
  text(): string;
  // Replaces the whole text, keeping the cursor where it can.
  setText(text: string): void;
  focus(): void;
  // Puts the cursor at the start of line `n` (1-based, kept within the
  // file), shows it in the middle of the view, and focuses it.
  goToLine(n: number): void;
  destroy(): void;
}

function wrap(view: EditorView): CodeView {
  return {
    text: () => view.state.doc.toString(),
    setText: (text) => {
      const head = Math.min(view.state.selection.main.head, text.length);
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, selection: { anchor: head } });
    },
    focus: () => view.focus(),
    goToLine: (n) => {
      const line = view.state.doc.line(Math.max(1, Math.min(n, view.state.doc.lines)));
      view.dispatch({ selection: { anchor: line.from }, effects: EditorView.scrollIntoView(line.from, { y: "center" }) });
      view.focus();
    },
    destroy: () => view.destroy(),
  };
}

export interface EditorOptions {
  text: string;
  path: string;
  readOnly: boolean;
  save: () => void;
  changed: () => void;
}

// The editor of one file inside `parent`.
export function createEditor(parent: HTMLElement, o: EditorOptions): CodeView {
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: o.text,
      extensions: [
        ...baseExtensions(`Contents of ${o.path}`, languageFor(o.path), o.readOnly),
        history(),
        indentOnInput(),
        // Python's convention: four spaces a level. Tab indents; Esc then
        // Tab moves the focus on, as everywhere in CodeMirror.
        indentUnit.of("    "),
        EditorState.tabSize.of(4),
        keymap.of([
          { key: "Mod-s", preventDefault: true, run: () => (o.save(), true) },
          ...searchKeymap,
          ...historyKeymap,
          ...defaultKeymap,
          indentWithTab,
        ]),
        EditorView.updateListener.of((u) => {
          if (u.docChanged) o.changed();
        }),
      ],
    }),
  });
  return wrap(view);
}

// The version on disk, read-only, with the lines that differ from `mine`
// marked: changed and added lines filled, the user's lines that the disk
// version lacks shown struck out above them.
export function createDiskView(parent: HTMLElement, text: string, path: string, mine: string): CodeView {
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: text,
      extensions: [
        ...baseExtensions(`Version on disk of ${path}`, languageFor(path), true),
        conflictTheme,
        unifiedMergeView({ original: mine, mergeControls: false, gutter: true, allowInlineDiffs: false }),
      ],
    }),
  });
  return wrap(view);
}

const conflictTheme = EditorView.theme({
  ".cm-changedLine, .cm-inlineChangedLine": { backgroundColor: "var(--diff-add-bg) !important" },
  ".cm-deletedChunk": { backgroundColor: "var(--diff-del-bg) !important", color: "var(--text)" },
  ".cm-changedText": { background: "linear-gradient(var(--diff-add-mark), var(--diff-add-mark)) bottom/100% 2px no-repeat !important" },
  ".cm-deletedChunk .cm-deletedText": { background: "linear-gradient(var(--diff-del-mark), var(--diff-del-mark)) bottom/100% 2px no-repeat !important" },
});
