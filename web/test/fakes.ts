// Stand-ins for the browser's WebSocket and location, installed as globals
// for the channel's tests: each socket records what the page sends, and the
// test plays the server (open, messages, a dropped connection).

type Listener = (event: { data?: unknown }) => void;

export class FakeSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;
  static made: FakeSocket[] = [];

  readyState = FakeSocket.CONNECTING;
  readonly sent: string[] = [];
  closedByPage = false;
  private readonly listeners = new Map<string, Listener[]>();

  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  addEventListener(type: string, listener: Listener): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  send(data: string): void {
    if (this.readyState !== FakeSocket.OPEN) throw new Error("send on a socket that is not open");
    this.sent.push(data);
  }
  close(): void {
    if (this.readyState === FakeSocket.CLOSED) return;
    this.closedByPage = true;
    this.drop();
  }

  // The server's side.
  open(): void {
    this.readyState = FakeSocket.OPEN;
    this.emit("open", {});
  }
  receive(...messages: string[]): void {
    for (const data of messages) this.emit("message", { data });
  }
  drop(): void {
    this.readyState = FakeSocket.CLOSED;
    this.emit("close", {});
  }
  private emit(type: string, event: { data?: unknown }): void {
    for (const l of this.listeners.get(type) ?? []) l(event);
  }
}

export function installBrowserGlobals(where = { protocol: "http:", host: "127.0.0.1:8123" }): void {
  FakeSocket.made = [];
  Object.assign(globalThis, { WebSocket: FakeSocket, location: where });
}

export function lastSocket(): FakeSocket {
  const s = FakeSocket.made.at(-1);
  if (!s) throw new Error("no socket was opened");
  return s;
}
