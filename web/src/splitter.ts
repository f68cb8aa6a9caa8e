// Splitters between panels: dragged, or moved with the arrow keys; each size
// is a style variable, kept in local storage.
export interface SplitterOptions {
  key: string; // local storage
  variable: string; // the style variable on the document element
  min: number;
  max: () => number;
  initial: () => number;
  fromPointer: (e: PointerEvent) => number;
  grow: string; // the keys that move it
  shrink: string;
}

export function splitter(element: HTMLElement, options: SplitterOptions): void {
  const set = (px: number) => {
    const max = Math.max(options.min + 24, options.max());
    const value = Math.round(Math.min(max, Math.max(options.min, px)));
    document.documentElement.style.setProperty(options.variable, value + "px");
    element.setAttribute("aria-valuenow", String(value));
    element.setAttribute("aria-valuemax", String(max));
    return value;
  };
  set(Number(localStorage.getItem(options.key)) || options.initial());
  const keep = (px: number) => localStorage.setItem(options.key, String(set(px)));
  element.addEventListener("pointerdown", (e) => {
    element.setPointerCapture(e.pointerId);
    const move = (m: PointerEvent) => keep(options.fromPointer(m));
    const up = () => {
      element.removeEventListener("pointermove", move);
      element.removeEventListener("pointerup", up);
    };
    element.addEventListener("pointermove", move);
    element.addEventListener("pointerup", up);
  });
  element.addEventListener("keydown", (e) => {
    const now = Number(element.getAttribute("aria-valuenow"));
    if (e.key === options.grow) keep(now + 32);
    else if (e.key === options.shrink) keep(now - 32);
    else return;
    e.preventDefault();
  });
}
