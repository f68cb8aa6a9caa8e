// A program's output as it printed it, made safe for the output panel, and
// the line being typed into it. DOM-free.
//
// Kept as printed: tabs, line feeds, carriage returns (a progress bar redraws
// its line), backspaces, colours (SGR) and "erase in line" (CSI K). Every
// other escape sequence (cursor moves, clearing the screen, titles) and every
// other control character is dropped: output cannot rearrange the panel.

const CSI_OR_OSC = /\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[^[\]]|$)|[\x00-\x07\x0b\x0c\x0e-\x1a\x1c-\x1f\x7f]/g;
const KEPT = /^\x1b\[[0-?]*[ -/]*[mK]$/;
const SUSPECT = /[\x00-\x07\x0b\x0c\x0e-\x1f\x7f]/;
// An escape sequence still open at the end of a piece of output.
const OPEN_AT_END = /\x1b(?:\[[0-?]*[ -/]*|\][^\x07\x1b]*)?$/;
const OPEN_LIMIT = 256;

// One output stream: an escape sequence that a read cut in two is held back
// until the rest comes, so it is judged whole.
export class PrintedStream {
  private held = "";

  take(text: string): string {
    text = this.held + text;
    this.held = "";
    if (!SUSPECT.test(text)) return text;
    const open = OPEN_AT_END.exec(text);
    if (open && text.length - open.index <= OPEN_LIMIT) {
      this.held = text.slice(open.index);
      text = text.slice(0, open.index);
    }
    return text.replace(CSI_OR_OSC, (m) => (KEPT.test(m) ? m : ""));
  }

  reset(): void {
    this.held = "";
  }
}

// Terminal cells a text takes: two for the wide characters of East Asian
// scripts (and most emoji), none for combining marks, one otherwise.
export function cellWidth(text: string): number {
  let cells = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0) ?? 0;
    if ((c >= 0x300 && c <= 0x36f) || (c >= 0x200b && c <= 0x200f) || c === 0xfe0f) continue;
    const wide =
      (c >= 0x1100 && c <= 0x115f) ||
      (c >= 0x2e80 && c <= 0xa4cf) ||
      (c >= 0xac00 && c <= 0xd7a3) ||
      (c >= 0xf900 && c <= 0xfaff) ||
      (c >= 0xfe30 && c <= 0xfe4f) ||
      (c >= 0xff00 && c <= 0xff60) ||
      (c >= 0xffe0 && c <= 0xffe6) ||
      (c >= 0x1f300 && c <= 0x1faff) ||
      (c >= 0x20000 && c <= 0x3fffd);
    cells += wide ? 2 : 1;
  }
  return cells;
}

// The line being typed, with a caret, and the escape sequences that draw it
// after the output and take it away again. Positions are worked out from
// where the line starts (the column after a prompt) and the terminal's width,
// so a line longer than the panel is wide wraps and is still redrawn in place.
export class LineEdit {
  private chars: string[] = [];
  private caret = 0;
  // While drawn: the column the line starts at, and the cells from its start
  // to where the terminal's cursor now is.
  private startX = 0;
  private cursorCells = 0;
  private cursorAtEnd = true;
  shown = false;

  get text(): string {
    return this.chars.join("");
  }
  get empty(): boolean {
    return this.chars.length === 0;
  }

  insert(text: string): void {
    const add = Array.from(text);
    this.chars.splice(this.caret, 0, ...add);
    this.caret += add.length;
  }
  backspace(): void {
    if (this.caret === 0) return;
    this.chars.splice(--this.caret, 1);
  }
  deleteAhead(): void {
    this.chars.splice(this.caret, 1);
  }
  left(): void {
    this.caret = Math.max(0, this.caret - 1);
  }
  right(): void {
    this.caret = Math.min(this.chars.length, this.caret + 1);
  }
  home(): void {
    this.caret = 0;
  }
  end(): void {
    this.caret = this.chars.length;
  }
  // Empties the line and gives what it held.
  take(): string {
    const text = this.text;
    this.chars = [];
    this.caret = 0;
    return text;
  }

  // The row (from the line's start) of the cell `cells` along; at the very
  // end of a full row the cursor waits on that row for the next character.
  private row(cells: number, atEnd: boolean, cols: number): number {
    const n = this.startX + cells;
    if (atEnd && cells > 0 && n % cols === 0) return n / cols - 1;
    return Math.floor(n / cols);
  }

  // Takes the drawn line away: back to where it starts, then clear to the
  // end of the screen. Nothing when it is not drawn.
  erase(cols: number): string {
    if (!this.shown) return "";
    this.shown = false;
    const up = this.row(this.cursorCells, this.cursorAtEnd, cols);
    return (up ? `\x1b[${up}A` : "") + `\x1b[${Math.min(this.startX, cols - 1) + 1}G\x1b[J`;
  }

  // Draws the line from `startX` (the cursor's column now) and puts the
  // cursor at the caret.
  draw(startX: number, cols: number): string {
    this.startX = startX;
    this.shown = true;
    const text = this.text;
    const total = cellWidth(text);
    const before = cellWidth(this.chars.slice(0, this.caret).join(""));
    this.cursorCells = before;
    this.cursorAtEnd = this.caret === this.chars.length;
    if (this.cursorAtEnd) return text;
    const up = this.row(total, true, cols) - this.row(before, false, cols);
    return text + (up ? `\x1b[${up}A` : "") + `\x1b[${((startX + before) % cols) + 1}G`;
  }

  // The whole line drawn again after a change, from the same start.
  redraw(cols: number): string {
    const startX = this.startX;
    return this.erase(cols) + this.draw(startX, cols);
  }
}
