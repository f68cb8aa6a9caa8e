// A stand-in Chat Completions service for the browser test: answers
// POST {base}/chat/completions with the next scripted reply (a JSON object
// that becomes the message content), or the default reply when none is queued;
// a reply may be held back for a while. Every request body is kept.
//
// With `behaveLikeModel` set, an empty queue is answered the way a real model
// would, from what the request shows it (see modelReply): an "add feature
// NAME" prompt adds a function to the main.py it was shown, a fix request
// repairs the line of main.py the traceback names, and usage is counted from
// the lengths of the request and the reply.
//
// A request with "stream": true is answered as the real protocol streams:
// server-sent events in a chunked body, the content in `streamTiming.pieces`
// pieces (the first after `firstMs`, the rest spread over `spreadMs`), a
// finish chunk, a usage chunk only when "stream_options.include_usage" was
// asked, then "data: [DONE]". `refuseStreamOptions` answers any request that
// holds "stream_options" with a 400; `cutAfter` (pieces) ends the next
// stream by closing the connection. Every stream is recorded in `streams`.
"use strict";
const http = require("node:http");

// The user message of a generation request: "Requirement: {prompt}\n\nContext:\n{context}".
function splitUserMessage(text) {
  const m = /^Requirement: ([\s\S]*?)\n\nContext:\n([\s\S]*)$/.exec(text);
  return m ? { prompt: m[1], context: m[2] } : { prompt: text, context: "" };
}

// The text of `path` in the context's source block, or null when it is not
// shown: after "### FILE: path" comes a fence of three or more backticks with
// a language tag, the text, and a line of exactly the same backticks.
function sourceFile(context, path) {
  const block = context.indexOf("\n=== PROJECT SOURCE FILES ===\n");
  if (block < 0) return null;
  const header = `\n### FILE: ${path}\n`;
  const at = context.indexOf(header, block);
  if (at < 0) return null;
  const open = /^(`{3,})[^`\n]*\n/.exec(context.slice(at + header.length));
  if (!open) return null;
  const fence = open[1];
  const start = at + header.length + open[0].length;
  // An empty file: the closing fence follows the opening line at once.
  if (context.startsWith(fence + "\n", start) || context.slice(start) === fence) return "";
  // A line of exactly that many backticks (the fence is longer than any run in the text).
  const close = new RegExp("\\n" + fence + "(?:\\n|$)", "g");
  close.lastIndex = start;
  const m = close.exec(context);
  return m ? context.slice(start, m.index + 1) : null;
}

// What a model that reads its request would answer, as the reply's JSON object.
function modelReply(messages) {
  const all = messages.map((m) => String(m.content ?? "")).join("\n");
  const user = [...messages].reverse().find((m) => m.role === "user");
  const { prompt, context } = splitUserMessage(String(user?.content ?? ""));
  const project = /PROJECT_NAME_CONSTRAINT: Keep project name '([^\n]*)'\./.exec(context)?.[1] ?? "demo";
  const main = sourceFile(context, "main.py");
  let text = 'print("nothing asked")\n';
  const feature = /add feature (\w+)/.exec(prompt);
  if (prompt.startsWith("Fix the error")) {
    const lines = [...all.matchAll(/File "(?:[^"\n]*[\\/])?main\.py", line (\d+)/g)];
    const n = lines.length ? Number(lines[lines.length - 1][1]) : 0;
    text = 'print("fixed")\n';
    if (main !== null && n >= 1) {
      const rows = main.split("\n");
      if (n <= rows.length) {
        rows[n - 1] = rows[n - 1].match(/^\s*/)[0] + "pass  # fixed";
        text = rows.join("\n");
      }
    }
  } else if (feature) {
    const name = feature[1];
    const fn = `def ${name}():\n    print("feature ${name}")\n\n\n`;
    text = main === null ? `${fn}${name}()\n` : `${fn}${main}${main === "" || main.endsWith("\n") ? "" : "\n"}${name}()\n`;
  }
  return { project_name: project, files: { "main.py": text }, requirements: [] };
}

class ChatStub {
  constructor() {
    this.queue = [];
    this.requests = 0;
    this.fallback = { project_name: "demo", files: {}, requirements: [] };
    this.bodies = []; // every request body, parsed
    this.behaveLikeModel = false;
    this.finishReason = "stop"; // of the replies that follow
    this.streamTiming = { firstMs: 0, spreadMs: 0, pieces: 8 };
    this.refuseStreamOptions = false;
    this.cutAfter = -1;
    this.streams = [];
    // Models listed by GET {base}/models, as a local model server does.
    this.models = ["stub-model"];
    this.server = http.createServer((req, res) => {
      let body = "";
      req.on("data", (d) => { body += d; });
      req.on("end", () => {
        if (req.method === "GET" && req.url.endsWith("/models")) {
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ object: "list", data: this.models.map((id) => ({ id, object: "model", owned_by: "stub" })) }));
          return;
        }
        if (req.method !== "POST" || !req.url.endsWith("/chat/completions")) {
          res.writeHead(404, { "Content-Type": "application/json" });
          res.end('{"error":{"message":"not found"}}');
          return;
        }
        this.requests++;
        this.lastBody = body;
        let parsed = null;
        try {
          parsed = JSON.parse(body);
        } catch {
          // Kept as it came; a model mode reply needs the messages.
        }
        this.bodies.push(parsed ?? body);
        if (parsed && this.refuseStreamOptions && "stream_options" in parsed) {
          res.writeHead(400, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ error: { message: "Unrecognized request argument supplied: stream_options", type: "invalid_request_error", param: null, code: null } }));
          return;
        }
        const modelled = !this.queue.length && this.behaveLikeModel && parsed && Array.isArray(parsed.messages);
        const next = this.queue.length ? this.queue.shift() : modelled ? modelReply(parsed.messages) : this.fallback;
        const delayMs = next && next.delayMs ? next.delayMs : 0;
        const content = delayMs ? next.content : next;
        const text = typeof content === "string" ? content : JSON.stringify(content);
        // A modelled reply is counted the way a provider roughly counts: four characters a token.
        const usage = modelled
          ? { prompt_tokens: Math.ceil(body.length / 4), completion_tokens: Math.ceil(text.length / 4) }
          : { prompt_tokens: 1200, completion_tokens: 3400 };
        usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
        const reply = {
          id: "chatcmpl-stub", object: "chat.completion", created: 1700000000, model: "stub-model",
          choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: this.finishReason }],
          usage,
        };
        if (parsed && parsed.stream === true) {
          const usageAsked = Boolean(parsed.stream_options && parsed.stream_options.include_usage);
          setTimeout(() => this.streamReply(req, res, text, usage, usageAsked), delayMs);
          return;
        }
        setTimeout(() => {
          if (res.destroyed) return;
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end(JSON.stringify(reply));
        }, delayMs);
      });
    });
  }
  // The reply's content as server-sent events, paced by streamTiming.
  streamReply(req, res, text, usage, usageAsked) {
    const { firstMs, spreadMs, pieces } = this.streamTiming;
    const chars = [...text];
    const count = Math.max(1, Math.min(pieces, chars.length));
    const size = Math.ceil(chars.length / count);
    const parts = [];
    for (let i = 0; i < chars.length; i += size) parts.push(chars.slice(i, i + size).join(""));
    const cutAfter = this.cutAfter;
    this.cutAfter = -1;
    const record = { piecesTotal: parts.length, piecesSent: 0, finished: false, usageSent: false, clientClosed: false, firstPieceAt: 0, closedAt: 0 };
    this.streams.push(record);
    const base = { id: "chatcmpl-stub", object: "chat.completion.chunk", created: 1700000000, model: "stub-model" };
    const chunk = (delta, finish) => {
      const c = { ...base, choices: [{ index: 0, delta, finish_reason: finish }] };
      if (usageAsked) c.usage = null;
      return `data: ${JSON.stringify(c)}\n\n`;
    };
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    res.flushHeaders();
    let timer = null;
    req.socket.on("close", () => {
      if (record.finished || record.clientClosed) return;
      record.clientClosed = true;
      record.closedAt = performance.now();
      clearTimeout(timer);
    });
    const gap = parts.length > 1 ? spreadMs / (parts.length - 1) : 0;
    const step = (i) => {
      if (record.clientClosed || res.destroyed) return;
      if (i === cutAfter) {
        record.finished = true; // ended here on purpose
        req.socket.destroy();
        return;
      }
      if (i < parts.length) {
        res.write(chunk(i === 0 ? { role: "assistant", content: parts[i] } : { content: parts[i] }, null));
        record.piecesSent++;
        if (i === 0) record.firstPieceAt = performance.now();
        timer = setTimeout(() => step(i + 1), gap);
        return;
      }
      res.write(chunk({}, this.finishReason));
      if (usageAsked) {
        res.write(`data: ${JSON.stringify({ ...base, choices: [], usage })}\n\n`);
        record.usageSent = true;
      }
      res.write("data: [DONE]\n\n");
      record.finished = true;
      res.end();
    };
    timer = setTimeout(() => step(0), firstMs);
  }
  listen() {
    return new Promise((resolve) => this.server.listen(0, "127.0.0.1", () => resolve(this.server.address().port)));
  }
  get baseUrl() { return `http://127.0.0.1:${this.server.address().port}/v1`; }
  push(content) { this.queue.push(content); }
  // A reply that comes only after `delayMs` (a generation to cancel meanwhile).
  pushSlow(content, delayMs) { this.queue.push({ content, delayMs }); }
  close() { this.server.close(); }
}
module.exports = { ChatStub, modelReply, sourceFile };
