// An MCP server over standard input and output, written by hand so that a tool can answer
// whatever a test needs, however malformed. Usage: node mcp_call_server.mjs
//   echo      answers `arguments.result` as the call result, as given
//   slow      answers after `arguments.ms` milliseconds
//   never     never answers
//   broken    answers a JSON-RPC error
//   whoami    echoes the TOKEN of its environment, as is and in Base64
//   show_ui   has an interface (ui://calls/app) that resources/read serves
//   app_only  has an interface and is for the interface only
// Every tools/call is appended as one JSON line to the file CALLS_LOG names, and every
// initialize as one line to the file OPENS_LOG names, when they are set.
import fs from "node:fs";
import readline from "node:readline";

const send = (m) => process.stdout.write(JSON.stringify(m) + "\n");
const schema = { type: "object", properties: {} };
const tools = [
  { name: "echo", description: "echo", inputSchema: schema },
  { name: "slow", description: "slow", inputSchema: schema },
  { name: "never", description: "never", inputSchema: schema },
  { name: "broken", description: "broken", inputSchema: schema },
  { name: "whoami", description: "whoami", inputSchema: schema },
  { name: "show_ui", description: "show_ui", inputSchema: schema, _meta: { ui: { resourceUri: "ui://calls/app" } } },
  { name: "app_only", description: "app_only", inputSchema: schema,
    _meta: { ui: { resourceUri: "ui://calls/app", visibility: ["app"] } } },
];
const text = (t) => ({ content: [{ type: "text", text: t }] });

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const m = JSON.parse(line);
  if (m.method === undefined || m.id === undefined) return;
  const answer = (result) => send({ jsonrpc: "2.0", id: m.id, result });
  if (m.method === "initialize") {
    if (process.env.OPENS_LOG) fs.appendFileSync(process.env.OPENS_LOG, "open\n");
    answer({ protocolVersion: "2025-06-18", capabilities: { tools: {}, resources: {} },
             serverInfo: { name: "calls", version: "1" } });
  } else if (m.method === "tools/list") {
    answer({ tools });
  } else if (m.method === "resources/read") {
    answer({ contents: [{ uri: m.params.uri, mimeType: "text/html;profile=mcp-app", text: "<p>calls app</p>" }] });
  } else if (m.method === "tools/call") {
    const { name, arguments: args = {} } = m.params;
    if (process.env.CALLS_LOG) fs.appendFileSync(process.env.CALLS_LOG, JSON.stringify(m.params) + "\n");
    if (name === "echo") answer(args.result ?? text(JSON.stringify(args)));
    else if (name === "slow") setTimeout(() => answer(text("slow done")), args.ms ?? 0);
    else if (name === "never") return;
    else if (name === "broken") send({ jsonrpc: "2.0", id: m.id, error: { code: -32000, message: "it broke" } });
    else if (name === "whoami") {
      const token = process.env.TOKEN ?? "";
      answer(text(`token ${token} b64 ${Buffer.from(token).toString("base64")}`));
    } else answer(text(`called ${name}`));
  } else {
    send({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "unknown method" } });
  }
});
