// How channel messages are recognised and turned into terminal text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { batchToTerminal, classify, exitCode, parseCost, sanitize, toTerminal, type Level } from "../src/messages";
import { parseProgress, progressView } from "../src/progress";

test("each kind of line is classified by its label or leading sign", () => {
  const rows: [string, Level][] = [
    ["[OUT] hello", "out"],
    ["[ERR] Traceback", "err"],
    ["⏹️ Process exited with code 0", "exit-ok"],
    ["⏹️ Process exited with code 1", "exit-bad"],
    ["⏹️ Process exited with code -15", "exit-bad"],
    ["❌ Build Failed.", "error"],
    ["❌ BACKEND ERROR: x", "error"],
    ["⚠️ The model returned no files", "warn"],
    ["✅ Generated", "ok"],
    ["🏆 Build Success!", "ok"],
    ["🏁 Done", "ok"],
    ["💾 Saved main.py", "step"],
    ["⏹️ Stopped.", "step"],
    ["Collecting requests==2.31", "tool"],
    ["", "tool"],
    ["[OUT]no space", "tool"],
  ];
  for (const [text, level] of rows) assert.equal(classify(text), level, text);
});

test("exit codes are read only from the exit line", () => {
  const rows: [string, number | null][] = [
    ["⏹️ Process exited with code 0", 0],
    ["⏹️ Process exited with code 3", 3],
    ["⏹️ Process exited with code -9", -9],
    ["⏹️ Process exited with code ", 0], // Number("") is 0: the server never sends it bare
    ["⏹️ Process exited with code x", null],
    ["Process exited with code 1", null],
    ["[OUT] ⏹️ Process exited with code 1", null],
  ];
  for (const [text, code] of rows) assert.equal(exitCode(text), code, text);
});

test("cost notices: the project name may hold a bar, the total is after the last one", () => {
  assert.deepEqual(parseCost("COST_UPDATE|demo|0.0123"), { name: "demo", total: "0.0123" });
  assert.deepEqual(parseCost("COST_UPDATE|a|b|1.5"), { name: "a|b", total: "1.5" });
  assert.deepEqual(parseCost("COST_UPDATE||0"), { name: "", total: "0" });
  assert.equal(parseCost("COST_UPDATE|demo"), null);
  assert.equal(parseCost("[OUT] COST_UPDATE|demo|1"), null);
});

test("sanitize keeps colours and tabs, drops other escapes and controls", () => {
  const rows: [string, string][] = [
    ["plain text", "plain text"],
    ["\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"],
    ["a\tb", "a\tb"],
    ["clear\x1b[2Jscreen", "clearscreen"],
    ["up\x1b[1Aline", "upline"],
    ["title\x1b]0;owned\x07end", "titleend"],
    ["bell\x07 nul\x00 del\x7f", "bell nul del"],
    ["cr\roverwrite", "croverwrite"],
    ["dangling\x1b", "dangling"],
  ];
  for (const [input, expected] of rows) assert.equal(sanitize(input), expected, JSON.stringify(input));
});

test("one line as terminal text: labels removed, styled by kind, reset after its own colours", () => {
  assert.equal(toTerminal("[OUT] hi"), "hi\r\n");
  assert.equal(toTerminal("[ERR] oops"), "\x1b[31moops\x1b[0m\r\n");
  assert.equal(toTerminal("❌ Failed"), "\x1b[1;31m❌ Failed\x1b[0m\r\n");
  assert.equal(toTerminal("[OUT] \x1b[32mgreen"), "\x1b[32mgreen\x1b[0m\r\n");
  assert.equal(toTerminal("[OUT] \x1b[2Jx"), "x\r\n");
});

test("a batch reads the same as its lines one by one, whichever path it takes", () => {
  const batches = [
    "[OUT] a\n[OUT] b\n[OUT] c", // plain standard output: the fast path
    "[OUT] a\n[ERR] b\n[ERR] c\n[OUT] d",
    "[ERR] only error",
    "[OUT] \x1b[1mbold\n[ERR] \x1b[33mwarn\n[ERR] after",
    "[OUT] tab\there\n[OUT] bell\x07",
  ];
  // What a terminal shows: styles applied per character, compared as plain
  // text with the colour in force, so that merged escapes still compare equal.
  const render = (s: string) => {
    const out: string[] = [];
    let style = "";
    for (const part of s.split(/(\x1b\[[0-9;]*m)/)) {
      if (part.startsWith("\x1b[")) style = part === "\x1b[0m" ? "" : style + part;
      else for (const ch of part) out.push(ch === "\r" || ch === "\n" ? ch : style + ch);
    }
    return out;
  };
  for (const batch of batches) {
    const oneByOne = batch.split("\n").map(toTerminal).join("");
    assert.deepEqual(render(batchToTerminal(batch)), render(oneByOne), JSON.stringify(batch));
    assert.ok(!batchToTerminal(batch).includes("[OUT]") && !batchToTerminal(batch).includes("[ERR]"));
  }
});

test("progress lines: numbers read defensively, the view names what is known", () => {
  assert.equal(parseProgress("GENERATION_PROGRESS|not json"), null);
  assert.equal(parseProgress("[OUT] GENERATION_PROGRESS|{}"), null);
  assert.deepEqual(parseProgress('GENERATION_PROGRESS|{"tokens":"12","elapsed_ms":5,"first_token_ms":null}'), {
    tokens: 0,
    file: "",
    elapsedMs: 5,
    firstTokenMs: null,
  });
  const p = parseProgress('GENERATION_PROGRESS|{"tokens":1234,"file":"main.py","elapsed_ms":900,"first_token_ms":1500}');
  assert.ok(p);
  assert.deepEqual(progressView(p), {
    label: "Receiving the reply",
    detail: "about 1,234 tokens · writing main.py · first token after 1.5 s",
  });
  assert.equal(progressView({ tokens: 0, file: "", elapsedMs: 10, firstTokenMs: null }).label, "Waiting for the model's first token");
  assert.equal(parseProgress(`GENERATION_PROGRESS|{"file":"${"x".repeat(500)}"}`)?.file.length, 200);
});
