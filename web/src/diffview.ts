// One file's changes in a history entry, shown with CodeMirror's unified merge
// view. The server sends a unified diff (hunks with three lines of context),
// not the whole file before and after, so the two sides are rebuilt from the
// hunks alone: each hunk's header line stands in both sides as an unchanged
// separator, and the line numbers in the gutter are the file's own (taken
// from the hunk headers), not those of the rebuilt text.
import { EditorState, RangeSetBuilder } from "@codemirror/state";
import { Decoration, EditorView, lineNumbers } from "@codemirror/view";
import { unifiedMergeView } from "@codemirror/merge";
import { syntaxHighlighting } from "@codemirror/language";
import { python } from "@codemirror/lang-python";
import { highlight, baseTheme } from "./codeview";

export interface HunkSides {
  before: string;
  after: string;
  // The file's line number of each line of `after`; 0 for a hunk header.
  numbers: number[];
}

const HUNK = /^@@ -\d+(?:,\d+)? \+(\d+)(?:,\d+)? @@(.*)$/;

// The two sides of a unified diff, hunk by hunk. File headers ("diff --git",
// "index", "---", "+++") and "\ No newline at end of file" are left out.
export function hunkSides(diff: string): HunkSides {
  const before: string[] = [];
  const after: string[] = [];
  const numbers: number[] = [];
  let inHunk = false;
  let next = 0;
  const lines = diff.split("\n");
  if (lines.length && lines[lines.length - 1] === "") lines.pop();
  for (const line of lines) {
    const header = HUNK.exec(line);
    if (header) {
      inHunk = true;
      next = Number(header[1]);
      before.push(line);
      after.push(line);
      numbers.push(0);
      continue;
    }
    if (!inHunk) continue;
    const sign = line[0];
    const body = line.slice(1);
    if (sign === " ") {
      before.push(body);
      after.push(body);
      numbers.push(next++);
    } else if (sign === "-") {
      before.push(body);
    } else if (sign === "+") {
      after.push(body);
      numbers.push(next++);
    }
  }
  // Every line ends with a line feed, so a line added after the last one is
  // an inserted line, not a change to the line before it.
  const text = (lines: string[]) => (lines.length ? lines.join("\n") + "\n" : "");
  return { before: text(before), after: text(after), numbers };
}

const diffTheme = EditorView.theme({
  "&": { height: "auto", maxHeight: "60vh" },
  ".cm-scroller": { overflow: "auto" },
  ".cm-changedLine, .cm-inlineChangedLine": { backgroundColor: "var(--diff-add-bg) !important" },
  ".cm-deletedChunk": { backgroundColor: "var(--diff-del-bg) !important", color: "var(--text)" },
  // Changed words are underlined, not filled, so their text keeps its contrast.
  ".cm-changedText": { background: "linear-gradient(var(--diff-add-mark), var(--diff-add-mark)) bottom/100% 2px no-repeat !important" },
  ".cm-deletedChunk .cm-deletedText": { background: "linear-gradient(var(--diff-del-mark), var(--diff-del-mark)) bottom/100% 2px no-repeat !important" },
  ".cm-hunkHeader": { color: "var(--muted)", backgroundColor: "var(--active-line)", fontStyle: "italic" },
});

// A read-only view of one file's diff inside `parent`.
export function showDiff(parent: HTMLElement, path: string, diff: string): EditorView {
  const sides = hunkSides(diff);
  const state0 = EditorState.create({ doc: sides.after });
  const headers = new RangeSetBuilder<Decoration>();
  const headerLine = Decoration.line({ class: "cm-hunkHeader" });
  sides.numbers.forEach((n, i) => {
    if (n === 0 && i < state0.doc.lines) headers.add(state0.doc.line(i + 1).from, state0.doc.line(i + 1).from, headerLine);
  });
  return new EditorView({
    parent,
    state: EditorState.create({
      doc: sides.after,
      extensions: [
        // The file's own numbers; "⋯" on a hunk header, none on the closing empty line.
        lineNumbers({ formatNumber: (n) => (n > sides.numbers.length ? "" : sides.numbers[n - 1] ? String(sides.numbers[n - 1]) : "⋯") }),
        syntaxHighlighting(highlight),
        baseTheme,
        diffTheme,
        /\.pyw?$/i.test(path) ? python() : [],
        EditorView.decorations.of(headers.finish()),
        // Read-only but focusable, so the keyboard can move through and scroll it.
        EditorState.readOnly.of(true),
        EditorView.contentAttributes.of({ "aria-label": `Changes of ${path}`, tabindex: "0" }),
        unifiedMergeView({ original: sides.before, mergeControls: false, gutter: true, allowInlineDiffs: false }),
      ],
    }),
  });
}
