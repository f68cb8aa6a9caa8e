// The command channel: how a command's messages are routed and how it ends,
// and how the idle connection notices a lost server and tries again.
import { beforeEach, describe, mock, test } from "node:test";
import assert from "node:assert/strict";
import { channelUrl, Command, ConnectionMonitor, type CommandEnd, type CommandOptions } from "../src/channel";
import { FakeSocket, installBrowserGlobals, lastSocket } from "./fakes";

beforeEach(() => installBrowserGlobals());

// A command whose every callback writes into one log, in order.
function recorded(options: Partial<CommandOptions> = {}, withAll = true) {
  const log: string[] = [];
  const all: CommandOptions = {
    onLine: (t) => log.push(`line:${t}`),
    ...(withAll
      ? {
          onOutput: (b: string) => log.push(`output:${b}`),
          onPrinted: (t: string, s: string) => log.push(`printed:${s}:${t}`),
          onCost: (n: string, total: string) => log.push(`cost:${n}=${total}`),
          onProgress: (p: { tokens: number }) => log.push(`progress:${p.tokens}`),
        }
      : {}),
    ...options,
  };
  const cmd = new Command({ command: "run", project: "demo" }, all);
  let end: CommandEnd | null = null;
  void cmd.done.then((e) => (end = e));
  return { cmd, log, socket: lastSocket(), end: async () => (await cmd.done, end) };
}

describe("command", () => {
  test("the address follows the page's scheme and host", () => {
    assert.equal(channelUrl(), "ws://127.0.0.1:8123/ws/logs");
    installBrowserGlobals({ protocol: "https:", host: "example.test" });
    assert.equal(channelUrl(), "wss://example.test/ws/logs");
  });

  test("the message is sent as JSON once the connection opens", () => {
    const { socket } = recorded();
    assert.equal(socket.url, "ws://127.0.0.1:8123/ws/logs");
    assert.deepEqual(socket.sent, []);
    socket.open();
    assert.deepEqual(socket.sent.map((m) => JSON.parse(m)), [{ command: "run", project: "demo" }]);
  });

  test("each kind of message goes to its own callback, in order, until the marker", async () => {
    const { socket, log, end } = recorded();
    socket.open();
    socket.receive(
      "🚀 Running",
      "[OUT] a\n[OUT] b",
      "[ERR] boom",
      'GENERATION_PROGRESS|{"tokens":42,"elapsed_ms":1,"first_token_ms":1}',
      "GENERATION_PROGRESS|broken", // dropped, never shown as a line
      "[TERM:OUT] partial",
      "[TERM:ERR] e\r\n",
      "[TERM:IN] typed",
      "[TERM:XY] unknown label",
      "COST_UPDATE|demo|0.25",
      "PROCESS_STOPPED",
      "after the end",
    );
    assert.deepEqual(log, [
      "line:🚀 Running",
      "output:[OUT] a\n[OUT] b",
      "output:[ERR] boom",
      "progress:42",
      "printed:out:partial",
      "printed:err:e\r\n",
      "printed:in:typed",
      "line:[TERM:XY] unknown label",
      "cost:demo=0.25",
    ]);
    assert.deepEqual(await end(), { kind: "marker", marker: "PROCESS_STOPPED" });
    assert.equal(socket.closedByPage, true, "the connection is closed once the command ended");
  });

  test("without the optional callbacks, output and printed text are plain lines; cost and progress are dropped", () => {
    const { socket, log } = recorded({}, false);
    socket.open();
    socket.receive("[OUT] a", "[TERM:OUT] b", "COST_UPDATE|demo|1", 'GENERATION_PROGRESS|{"tokens":1}');
    assert.deepEqual(log, ["line:[OUT] a", "line:[TERM:OUT] b"]);
  });

  test("how a command ends without a marker", async () => {
    const cases: [string, Partial<CommandOptions>, (s: FakeSocket) => void, CommandEnd][] = [
      ["a backend error", {}, (s) => s.receive("❌ BACKEND ERROR: no such project"), { kind: "failed", line: "❌ BACKEND ERROR: no such project" }],
      [
        "a last line",
        { isLast: (t) => t.startsWith("🏆") },
        (s) => s.receive("📦 packing", "🏆 Build Success!"),
        { kind: "last", line: "🏆 Build Success!" },
      ],
      ["a dropped connection", {}, (s) => s.drop(), { kind: "lost" }],
    ];
    for (const [name, options, play, expected] of cases) {
      const { socket, end, log } = recorded(options);
      socket.open();
      play(socket);
      assert.deepEqual(await end(), expected, name);
      // The line that ended it was still shown.
      if (expected.kind !== "lost") assert.equal(log.at(-1), `line:${expected.line}`, name);
      socket.receive("late");
      assert.ok(!log.includes("line:late"), name);
    }
  });

  test("more input goes on the same connection only while it is open and the command runs", () => {
    const { cmd, socket } = recorded();
    assert.equal(cmd.send({ command: "input", text: "early" }), false);
    socket.open();
    assert.equal(cmd.send({ command: "input", text: "x" }), true);
    socket.receive("PROCESS_STOPPED");
    assert.equal(cmd.send({ command: "input", text: "late" }), false);
    assert.deepEqual(socket.sent.slice(1).map((m) => JSON.parse(m).text), ["x"]);
  });
});

describe("connection monitor", () => {
  beforeEach(() => mock.timers.enable({ apis: ["setTimeout"] }));

  function monitored() {
    const events: string[] = [];
    const monitor = new ConnectionMonitor(
      () => events.push("lost"),
      () => events.push("back"),
      () => events.push("gone"),
    );
    monitor.start();
    return { monitor, events };
  }
  // Lets the retry due after `ms` start: nothing may start a millisecond before.
  function retryAfter(ms: number): FakeSocket {
    const before = FakeSocket.made.length;
    mock.timers.tick(ms - 1);
    assert.equal(FakeSocket.made.length, before, `no retry before ${ms} ms`);
    mock.timers.tick(1);
    assert.equal(FakeSocket.made.length, before + 1, `a retry after ${ms} ms`);
    return lastSocket();
  }

  test("a dropped server is reported once, retried with a doubling delay up to 4 s, and called gone after four failed tries", () => {
    try {
      const { events } = monitored();
      lastSocket().open();
      assert.deepEqual(events, []);
      lastSocket().drop();
      assert.deepEqual(events, ["lost"]);
      const delays = [250, 500, 1000, 2000, 4000, 4000];
      delays.forEach((ms, i) => {
        retryAfter(ms).drop();
        assert.deepEqual(events, i + 1 < ConnectionMonitor.GONE_AFTER ? ["lost"] : ["lost", "gone"], `after try ${i + 1}`);
      });
    } finally {
      mock.timers.reset();
    }
  });

  test("coming back is reported once and starts the back-off and the count of failures afresh", () => {
    try {
      const { events } = monitored();
      lastSocket().open();
      lastSocket().drop();
      retryAfter(250).drop();
      retryAfter(500).drop();
      retryAfter(1000).open();
      assert.deepEqual(events, ["lost", "back"]);
      lastSocket().drop();
      for (const ms of [250, 500, 1000, 2000]) retryAfter(ms).drop();
      assert.deepEqual(events, ["lost", "back", "lost", "gone"]);
    } finally {
      mock.timers.reset();
    }
  });

  test("a server that was never reached is reported lost by the first failed try", () => {
    try {
      const { events } = monitored();
      lastSocket().drop();
      assert.deepEqual(events, ["lost"]);
      retryAfter(250).open();
      assert.deepEqual(events, ["lost", "back"]);
    } finally {
      mock.timers.reset();
    }
  });

  test("after stop (a shutdown asked for here) there is no banner and no retry", () => {
    try {
      const { monitor, events } = monitored();
      const socket = lastSocket();
      socket.open();
      monitor.stop();
      assert.equal(socket.closedByPage, true);
      const made = FakeSocket.made.length;
      mock.timers.tick(60_000);
      assert.equal(FakeSocket.made.length, made);
      assert.deepEqual(events, []);
      monitor.start();
      assert.equal(FakeSocket.made.length, made, "a stopped monitor does not start again");
    } finally {
      mock.timers.reset();
    }
  });
});
