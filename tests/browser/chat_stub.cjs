// A stand-in Chat Completions service for the browser test: answers
// POST {base}/chat/completions with the next scripted reply (a JSON object
// that becomes the message content), or the default reply when none is queued;
// a reply may be held back for a while. The last request body is kept.
"use strict";
const http = require("node:http");

class ChatStub {
  constructor() {
    this.queue = [];
    this.requests = 0;
    this.fallback = { project_name: "demo", files: {}, requirements: [] };
    this.server = http.createServer((req, res) => {
      let body = "";
      req.on("data", (d) => { body += d; });
      req.on("end", () => {
        if (req.method !== "POST" || !req.url.endsWith("/chat/completions")) {
          res.writeHead(404, { "Content-Type": "application/json" });
          res.end('{"error":{"message":"not found"}}');
          return;
        }
        this.requests++;
        this.lastBody = body;
        const next = this.queue.length ? this.queue.shift() : this.fallback;
        const delayMs = next && next.delayMs ? next.delayMs : 0;
        const content = delayMs ? next.content : next;
        const reply = {
          id: "chatcmpl-stub", object: "chat.completion", created: 1700000000, model: "stub-model",
          choices: [{ index: 0, message: { role: "assistant", content: typeof content === "string" ? content : JSON.stringify(content) }, finish_reason: "stop" }],
          usage: { prompt_tokens: 1200, completion_tokens: 3400, total_tokens: 4600 },
        };
        setTimeout(() => {
          if (res.destroyed) return;
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end(JSON.stringify(reply));
        }, delayMs);
      });
    });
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
module.exports = { ChatStub };
