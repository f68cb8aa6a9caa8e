// The earlier prompts read from a project's chat_history.jsonl.
import { test } from "node:test";
import assert from "node:assert/strict";
import { earlierPrompts, promptLabel, stepPrompt } from "../src/prompts";

test("the user's prompts, newest first, each once; other roles and damaged lines skipped", () => {
  const content = [
    JSON.stringify({ role: "user", content: "make a clock" }),
    JSON.stringify({ role: "assistant", content: "{files}" }),
    "{not json",
    "null",
    JSON.stringify({ role: "user", content: 42 }),
    "",
    JSON.stringify({ role: "user", content: "add seconds" }),
    JSON.stringify({ role: "user", content: "make a clock" }),
    "   ",
    JSON.stringify({ role: "user", content: "" }) + "\r",
  ].join("\n");
  assert.deepEqual(earlierPrompts(content), ["", "make a clock", "add seconds"]);
  assert.deepEqual(earlierPrompts(""), []);
});

test("a long prompt is cut to 80 characters in the list; an empty one is named", () => {
  assert.equal(promptLabel("short"), "short");
  assert.equal(promptLabel("x".repeat(80)), "x".repeat(80));
  const cut = promptLabel("y".repeat(81));
  assert.equal(cut, "y".repeat(77) + "…");
  assert.equal(cut.length, 78);
  assert.equal(promptLabel(""), "(empty prompt)");
});

test("stepping through three prompts stops at the oldest and at the empty box", () => {
  const rows: [number, boolean, number][] = [
    [-1, true, 0],
    [0, true, 1],
    [2, true, 2],
    [2, false, 1],
    [0, false, -1],
    [-1, false, -1],
  ];
  for (const [from, older, to] of rows) assert.equal(stepPrompt(from, 3, older), to, `${from} ${older ? "up" : "down"}`);
});
