// The browser globals that the DOM-free modules use, and only the parts of
// them they use, for tsconfig.pure.json (which has no DOM library). A module
// there that reaches for anything else — document, window, an element — does
// not compile. Node supplies fetch, URL and setTimeout itself; the tests stand
// in for WebSocket and location.

declare function setTimeout(handler: () => void, ms?: number): unknown;

declare const location: { readonly protocol: string; readonly host: string };

declare class URL {
  constructor(url: string, base?: string);
  readonly protocol: string;
  readonly hostname: string;
}

interface RequestInit {
  method?: string;
  headers?: Record<string, string>;
  body?: string;
  credentials?: "omit" | "same-origin" | "include";
}
interface Response {
  readonly ok: boolean;
  readonly status: number;
  readonly statusText: string;
  readonly headers: { get(name: string): string | null };
  json(): Promise<unknown>;
}
declare function fetch(url: string, init?: RequestInit): Promise<Response>;

declare class WebSocket {
  static readonly CONNECTING: number;
  static readonly OPEN: number;
  static readonly CLOSING: number;
  static readonly CLOSED: number;
  constructor(url: string);
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  addEventListener(type: "open" | "close", listener: () => void): void;
  addEventListener(type: "message", listener: (event: { readonly data: unknown }) => void): void;
}
