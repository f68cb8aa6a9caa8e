// HTTP requests to the server: what is sent, and how answers and failures
// come back. fetch is stood in by a function that records each request and
// answers with a real Response.
import { afterEach, test } from "node:test";
import assert from "node:assert/strict";
import { api, HttpError, projectUrl } from "../src/api";

const realFetch = globalThis.fetch;
afterEach(() => {
  globalThis.fetch = realFetch;
});

function answer(response: () => Response) {
  const calls: { url: string; init: RequestInit }[] = [];
  globalThis.fetch = (async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return response();
  }) as typeof fetch;
  return calls;
}
const json = (body: unknown, status = 200, statusText = "") =>
  new Response(JSON.stringify(body), { status, statusText, headers: { "Content-Type": "application/json; charset=utf-8" } });

test("a request without a body is sent without a content type; one with a body as JSON, same-origin", async () => {
  const calls = answer(() => json({ ok: true }));
  assert.deepEqual(await api("GET", "/api/status"), { ok: true });
  await api("POST", "/api/projects", { name: "demo" });
  await api("POST", "/api/shutdown", null); // null is a body too
  assert.deepEqual(
    calls.map((c) => [c.init.method, c.init.credentials, c.init.headers, c.init.body]),
    [
      ["GET", "same-origin", { Accept: "application/json" }, undefined],
      ["POST", "same-origin", { Accept: "application/json", "Content-Type": "application/json" }, '{"name":"demo"}'],
      ["POST", "same-origin", { Accept: "application/json", "Content-Type": "application/json" }, "null"],
    ],
  );
});

test("an answer that is not JSON reads as null", async () => {
  answer(() => new Response("<html>", { status: 200, headers: { "Content-Type": "text/html" } }));
  assert.equal(await api("GET", "/"), null);
});

test("a failure is an HttpError with the status and the server's detail, or else the status text", async () => {
  const cases: [() => Response, number, string][] = [
    [() => json({ detail: "Project not found" }, 404, "Not Found"), 404, "Project not found"],
    [() => json({ detail: [{ field: "port" }] }, 422, "Unprocessable"), 422, '[{"field":"port"}]'],
    [() => json({ error: "x" }, 409, "Conflict"), 409, "Conflict"],
    [() => json({ detail: null }, 400, "Bad Request"), 400, "Bad Request"],
    [() => new Response("oops", { status: 502, statusText: "Bad Gateway" }), 502, "Bad Gateway"],
    [() => new Response("", { status: 500 }), 500, "HTTP 500"],
  ];
  for (const [response, status, message] of cases) {
    answer(response);
    await assert.rejects(api("GET", "/api/x"), (e: unknown) => {
      assert.ok(e instanceof HttpError);
      assert.equal(e.status, status);
      assert.equal(e.message, message);
      return true;
    });
  }
});

test("project names are one path segment in project addresses", () => {
  assert.equal(projectUrl("demo"), "/api/projects/demo");
  assert.equal(projectUrl("my app", "/files"), "/api/projects/my%20app/files");
  assert.equal(projectUrl("a/../b?c#d"), "/api/projects/a%2F..%2Fb%3Fc%23d");
  assert.equal(projectUrl("ü"), "/api/projects/%C3%BC");
});
