// The command channel (/ws/logs). A connection handles one command at a time
// and a running program holds its connection until it ends, so every command
// gets a connection of its own; a stop therefore never waits behind a run.
// A separate idle connection watches the server: when it drops, the page
// shows a banner and reconnects by itself.
import { BACKEND_ERROR, MARKERS, parseCost } from "./messages";
import { PROGRESS_PREFIX, parseProgress, type GenerationProgress } from "./progress";

export function channelUrl(): string {
  return (location.protocol === "https:" ? "wss:" : "ws:") + "//" + location.host + "/ws/logs";
}

export type CommandEnd =
  | { kind: "marker"; marker: string }
  | { kind: "failed"; line: string } // "❌ BACKEND ERROR: ..." ends a command without a marker
  | { kind: "last"; line: string } // a command without a marker ended with this line
  | { kind: "lost" }; // the connection closed first

export interface CommandOptions {
  onLine: (text: string) => void;
  // Program output ("[OUT] "/"[ERR] " lines), one message at a time. A
  // command sent with "batch": true gets output lines read together in one
  // message joined by "\n"; the message is handed on as it came, unsplit.
  onOutput?: (batch: string) => void;
  // Program output as printed and typed input echoed from another tab
  // ("[TERM:OUT] "/"[TERM:ERR] "/"[TERM:IN] " messages of a command sent with
  // "terminal": true): the text as it came, any part of a line or many lines.
  onPrinted?: (text: string, stream: PrintedKind) => void;
  onCost?: (name: string, total: string) => void;
  // A streamed generation's progress; without it such lines are dropped.
  onProgress?: (progress: GenerationProgress) => void;
  // For commands that end without a marker: is this line the last one?
  isLast?: (text: string) => boolean;
}

export type PrintedKind = "out" | "err" | "in";
const PRINTED: [string, PrintedKind][] = [
  ["[TERM:OUT] ", "out"],
  ["[TERM:ERR] ", "err"],
  ["[TERM:IN] ", "in"],
];

export class Command {
  readonly done: Promise<CommandEnd>;
  private readonly ws: WebSocket;
  private ended = false;

  constructor(message: Record<string, unknown>, options: CommandOptions) {
    this.ws = new WebSocket(channelUrl());
    this.done = new Promise((resolve) => {
      const end = (how: CommandEnd) => {
        if (this.ended) return;
        this.ended = true;
        resolve(how);
        if (this.ws.readyState <= WebSocket.OPEN) this.ws.close();
      };
      this.ws.addEventListener("open", () => this.ws.send(JSON.stringify(message)));
      this.ws.addEventListener("message", (event) => {
        if (this.ended) return;
        const text = String(event.data);
        if (options.onOutput && (text.startsWith("[OUT] ") || text.startsWith("[ERR] "))) {
          options.onOutput(text);
          return;
        }
        if (text.startsWith(PROGRESS_PREFIX)) {
          const progress = parseProgress(text);
          if (progress) options.onProgress?.(progress);
          return;
        }
        if (options.onPrinted && text.startsWith("[TERM:")) {
          for (const [label, stream] of PRINTED) {
            if (text.startsWith(label)) {
              options.onPrinted(text.slice(label.length), stream);
              return;
            }
          }
        }
        const cost = parseCost(text);
        if (cost) {
          options.onCost?.(cost.name, cost.total);
          return;
        }
        if (MARKERS.has(text)) {
          end({ kind: "marker", marker: text });
          return;
        }
        options.onLine(text);
        if (text.startsWith(BACKEND_ERROR)) end({ kind: "failed", line: text });
        else if (options.isLast?.(text)) end({ kind: "last", line: text });
      });
      this.ws.addEventListener("close", () => end({ kind: "lost" }));
    });
  }

  // Sends another message on this command's connection, after everything
  // sent before it (typed input for the program the command runs). False
  // when the connection is not open.
  send(message: Record<string, unknown>): boolean {
    if (this.ended || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(message));
    return true;
  }

  close(): void {
    this.ws.close();
  }
}

// Watches the server through an idle connection and reconnects when it drops.
export class ConnectionMonitor {
  private ws: WebSocket | null = null;
  private lost = false;
  private delay = 250;
  private stopped = false;
  private failures = 0; // tries in a row that found no server

  constructor(
    private readonly onLost: () => void,
    private readonly onBack: () => void,
    // After GONE_AFTER failed tries: the server has stopped or moved (it
    // goes on trying, in case it comes back at the same address).
    private readonly onGone: () => void = () => {},
  ) {}

  static readonly GONE_AFTER = 4;

  start(): void {
    if (this.stopped) return;
    const ws = new WebSocket(channelUrl());
    this.ws = ws;
    ws.addEventListener("open", () => {
      this.delay = 250;
      this.failures = 0;
      if (this.lost) {
        this.lost = false;
        this.onBack();
      }
    });
    ws.addEventListener("close", () => {
      if (this.ws !== ws || this.stopped) return;
      if (!this.lost) {
        this.lost = true;
        this.onLost();
      } else if (++this.failures === ConnectionMonitor.GONE_AFTER) this.onGone();
      setTimeout(() => this.start(), this.delay);
      this.delay = Math.min(this.delay * 2, 4000);
    });
  }

  // The server was shut down on purpose: no banner, no reconnecting.
  stop(): void {
    this.stopped = true;
    this.ws?.close();
  }
}
