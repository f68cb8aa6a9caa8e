// The checks of settings and provider values made before they are sent.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  checkBaseUrl,
  checkBrowser,
  checkCost,
  checkHost,
  checkOutputLimit,
  checkPort,
  checkProviderId,
  checkTokenLimit,
  BROWSERS,
  MAX_TOKEN_LIMIT,
  MIN_TOKEN_LIMIT,
} from "../src/validate";

// [value, accepted]
function table(check: (v: string) => string | null, rows: [string, boolean][]): void {
  for (const [value, accepted] of rows) {
    const problem = check(value);
    if (accepted) assert.equal(problem, null, `${JSON.stringify(value)} should pass`);
    else assert.equal(typeof problem === "string" && problem.length > 0, true, `${JSON.stringify(value)} should be refused`);
  }
}

test("port: a whole number from 0 to 65535", () => {
  table(checkPort, [
    ["0", true],
    ["8080", true],
    [" 65535 ", true],
    ["65536", false],
    ["-1", false],
    ["80.5", false],
    ["1e3", false],
    ["0x50", false],
    ["", false],
    ["eighty", false],
  ]);
});

test("host: not empty, no spaces", () => {
  table(checkHost, [
    ["127.0.0.1", true],
    [" localhost ", true],
    ["::1", true],
    ["", false],
    ["   ", false],
    ["local host", false],
    ["a\tb", false],
  ]);
});

test("browser: one of the known names, exactly", () => {
  table(checkBrowser, [...BROWSERS.map((b): [string, boolean] => [b, true]), ["Chrome", false], ["safari", false], ["", false]]);
});

test("base URL: an http or https address with a host", () => {
  table(checkBaseUrl, [
    ["https://api.example.com/v1", true],
    ["http://127.0.0.1:11434/v1", true],
    ["  https://h/v1  ", true],
    ["", false],
    ["api.example.com/v1", false],
    ["ftp://example.com/v1", false],
    ["file:///etc/passwd", false],
    ["http://", false],
    ["javascript:alert(1)", false],
  ]);
});

test("cost: empty or a number of 0 or more", () => {
  table(checkCost, [
    ["", true],
    ["  ", true],
    ["0", true],
    ["0.0025", true],
    ["1e-6", true],
    ["-0.1", false],
    ["abc", false],
    ["Infinity", false],
    ["NaN", false],
  ]);
});

test("provider id: required, no spaces or slashes", () => {
  table(checkProviderId, [
    ["acme", true],
    ["acme-2.local", true],
    ["", false],
    ["my provider", false],
    ["a/b", false],
    ["a\\b", false],
  ]);
  assert.equal(checkProviderId(" "), "Provider ID is required");
});

test("token limits: whole numbers in the range the server accepts, named in the message", () => {
  const check = (v: string) => checkTokenLimit(v, "The context limit");
  table(check, [
    [String(MIN_TOKEN_LIMIT), true],
    ["128000", true],
    [String(MAX_TOKEN_LIMIT), true],
    [String(MIN_TOKEN_LIMIT - 1), false],
    [String(MAX_TOKEN_LIMIT + 1), false],
    ["4096.5", false],
    ["4e3", false],
    ["", false],
  ]);
  assert.match(check("1") ?? "", /^The context limit must be a whole number of tokens from 256 to 100,000,000\.$/);
});

test("output limit: valid on its own and smaller than a valid context", () => {
  const rows: [string, string, RegExp | null][] = [
    ["4096", "128000", null],
    ["128000", "128000", /smaller than the context limit/],
    ["200000", "128000", /smaller than the context limit/],
    ["12", "128000", /^The output limit must be a whole number/],
    // A bad context limit is reported at its own field, not here.
    ["4096", "lots", null],
  ];
  for (const [output, context, expected] of rows) {
    const problem = checkOutputLimit(output, context);
    if (expected === null) assert.equal(problem, null, `${output}/${context}`);
    else assert.match(problem ?? "", expected, `${output}/${context}`);
  }
});
