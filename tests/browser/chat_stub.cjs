// A stand-in Chat Completions service for the browser test: answers
// POST {base}/chat/completions with the next scripted reply (a JSON object
// that becomes the message content), or the default reply when none is queued.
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
        const content = this.queue.length ? this.queue.shift() : this.fallback;
        const reply = {
          id: "chatcmpl-stub", object: "chat.completion", created: 1700000000, model: "stub-model",
          choices: [{ index: 0, message: { role: "assistant", content: typeof content === "string" ? content : JSON.stringify(content) }, finish_reason: "stop" }],
          usage: { prompt_tokens: 1200, completion_tokens: 3400, total_tokens: 4600 },
        };
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(reply));
      });
    });
  }
  listen() {
    return new Promise((resolve) => this.server.listen(0, "127.0.0.1", () => resolve(this.server.address().port)));
  }
  get baseUrl() { return `http://127.0.0.1:${this.server.address().port}/v1`; }
  push(content) { this.queue.push(content); }
  close() { this.server.close(); }
}
module.exports = { ChatStub };
