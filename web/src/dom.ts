// Small DOM helpers shared by the page's modules.

export function $<T extends HTMLElement = HTMLElement>(id: string): T {
  const element = document.getElementById(id);
  if (!element) throw new Error(`the page has no element #${id}`);
  return element as T;
}

type Props = {
  class?: string;
  text?: string;
  title?: string;
  type?: string;
  attrs?: Record<string, string>;
  data?: Record<string, string>;
  onClick?: (event: MouseEvent) => void;
};

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Props = {},
  ...children: (Node | string)[]
): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  if (props.class) element.className = props.class;
  if (props.text !== undefined) element.textContent = props.text;
  if (props.title) element.title = props.title;
  if (props.type) element.setAttribute("type", props.type);
  for (const [k, v] of Object.entries(props.attrs ?? {})) element.setAttribute(k, v);
  for (const [k, v] of Object.entries(props.data ?? {})) element.dataset[k] = v;
  if (props.onClick) element.addEventListener("click", props.onClick as EventListener);
  element.append(...children);
  return element;
}

export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// A status line beside a control: what the control is doing, or its error.
export function setStatus(element: HTMLElement, text: string, kind: "" | "error" | "ok" | "busy" = ""): void {
  element.textContent = text;
  element.dataset.kind = kind;
}

export function formatCost(cost: unknown): string {
  const n = typeof cost === "number" ? cost : Number(cost);
  return Number.isFinite(n) ? "$" + n.toFixed(5) : "$" + String(cost);
}

export function formatBytes(size: number): string {
  if (size < 1024) return `${size} bytes`;
  if (size < 1024 * 1024) return `${(size / 1024).toFixed(1)} KiB`;
  return `${(size / 1024 / 1024).toFixed(1)} MiB`;
}
