// Which of a project's files a traceback or a missing main.py means.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fileName, mainCandidates, projectFileFor } from "../src/projectfiles";

test("a traceback's path is matched by its longest end that is a file of the project", () => {
  const files = new Set(["main.py", "app/util.py", "util.py", "lib/app/util.py"]);
  const has = (p: string) => files.has(p);
  const rows: [string, string][] = [
    ["/home/u/projects/demo/main.py", "main.py"],
    ["/home/u/projects/demo/lib/app/util.py", "lib/app/util.py"], // not the shorter app/util.py or util.py
    ["/tmp/x/app/util.py", "app/util.py"],
    ["C:\\Users\\u\\projects\\demo\\app\\util.py", "app/util.py"],
    ["main.py", "main.py"],
    ["/usr/lib/python3.11/json/decoder.py", ""],
    ["", ""],
  ];
  for (const [path, expected] of rows) assert.equal(projectFileFor(path, has), expected, path);
  assert.equal(fileName("/usr/lib/python3.11/json/decoder.py"), "decoder.py");
  assert.equal(fileName("C:\\a\\b.py"), "b.py");
  assert.equal(fileName("/"), "/");
});

test("the files a new main.py could start: the project's Python files, not its environment's", () => {
  assert.deepEqual(
    mainCandidates([
      "app/start.py",
      "app\\common.py",
      "README.md",
      ".venv/lib/python3.11/site-packages/x.py",
      "vendor/lib/site-packages/y.py",
      "tools/.venv/z.py",
      "setup.pyc",
    ]),
    ["app/start.py", "app/common.py", "tools/.venv/z.py"],
  );
});
