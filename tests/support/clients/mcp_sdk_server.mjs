// Small MCP servers over standard input and output that misbehave in one way each, for the
// client's tests. Usage: node mcp_sdk_server.mjs MODE
//   paged          five tools over three pages
//   duplicates     lists the tool "same" twice
//   stall-list     answers initialize, never answers tools/list
//   never-answers  reads its input and never writes (writes to stderr only)
//   early-exit     exits at once with code 3
//   early-note     before its initialize answer sends a notification, a stray answer, and
//                  sampling, elicitation and ping requests; lists one tool per answer it got
//   deep-call      lists "flat" and "deep"; a call of "deep" answers with a result whose _meta
//                  nests 2000 levels deep (the SDK writes the id after the result)
//   deep-list      its tool list holds a tool whose input schema nests 2000 levels deep
//   ui-resources   answers resources/read for ui://t/{case}: interfaces as text and as
//                  base64, and each way an interface can be wrong (see `interfaces` below)
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { ListToolsRequestSchema, CallToolRequestSchema, ReadResourceRequestSchema } from "@modelcontextprotocol/sdk/types.js";
import readline from "node:readline";

const mode = process.argv[2];
const tool = (name) => ({ name, description: `tool ${name}`, inputSchema: { type: "object", properties: {} } });

if (mode === "early-exit") process.exit(3);

if (mode === "never-answers") {
  process.stderr.write("sdk_server: never answering\n");
  process.stdin.resume();
} else if (mode === "early-note") {
  const lines = readline.createInterface({ input: process.stdin });
  const send = (m) => process.stdout.write(JSON.stringify(m) + "\n");
  const answers = [];
  lines.on("line", (line) => {
    const m = JSON.parse(line);
    if (m.method === undefined) {
      answers.push(`${m.id}:${m.error ? m.error.code + " " + m.error.message : "ok"}`);
    } else if (m.method === "initialize") {
      send({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "hello first" } });
      send({ jsonrpc: "2.0", id: 999, result: { protocolVersion: "1999-01-01" } });
      send({ jsonrpc: "2.0", id: "s1", method: "sampling/createMessage", params: { messages: [], maxTokens: 1 } });
      send({ jsonrpc: "2.0", id: "s2", method: "elicitation/create", params: { message: "?" } });
      send({ jsonrpc: "2.0", id: "s3", method: "ping" });
      send({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: "2025-06-18", capabilities: { tools: {} },
                                                serverInfo: { name: "early-note", version: "1" } } });
    } else if (m.method === "tools/list") {
      send({ jsonrpc: "2.0", id: m.id, result: { tools: ["after_note", ...answers.sort()].map(tool) } });
    }
  });
} else if (mode === "ui-resources") {
  const html = "text/html;profile=mcp-app";
  const b64 = (bytes) => Buffer.from(bytes).toString("base64");
  const ui = { csp: { connectDomains: ["https://api.acme.com", "http://plain.acme.com"], resourceDomains: "none" },
               permissions: { camera: {}, microphone: true }, prefersBorder: false };
  const interfaces = {
    text: (uri) => [{ uri, mimeType: html, text: "<p>text</p>", _meta: { ui } }],
    blob: (uri) => [{ uri, mimeType: "TEXT/HTML; charset=utf-8", blob: b64("<p>blob</p>") }],
    "no-mime": (uri) => [{ uri, text: "<p>no type</p>" }],
    "empty-uri": (uri) => [{ uri: "ui://t/elsewhere", text: "<p>skipped</p>" }, { uri: "", mimeType: html, text: "<p>empty</p>" }],
    elsewhere: (uri) => [{ uri: "ui://t/another", mimeType: html, text: "<p>other</p>" }],
    unpadded: (uri) => [{ uri, mimeType: html, blob: b64("<p>x</p>").replace(/=+$/, "") }],
    latin1: (uri) => [{ uri, mimeType: html, blob: b64([0x3c, 0xe9, 0x3e]) }],
    json: (uri) => [{ uri, mimeType: "application/json", text: "{}" }],
    "short-type": (uri) => [{ uri, mimeType: "text/htm", text: "<p>x</p>" }],
    exact: (uri) => [{ uri, mimeType: html, text: "a".repeat(2097152) }],
    over: (uri) => [{ uri, mimeType: html, text: "a".repeat(2097153) }],
  };
  const server = new Server({ name: "sdk-ui", version: "1.0.0" }, { capabilities: { tools: {}, resources: {} } });
  server.setRequestHandler(ReadResourceRequestSchema, async (request) => {
    const uri = request.params.uri;
    const which = uri.replace("ui://t/", "");
    if (which === "stall") return new Promise(() => {});
    if (!interfaces[which]) throw new Error(`no interface ${uri}`);
    return { contents: interfaces[which](uri) };
  });
  await server.connect(new StdioServerTransport());
} else {
  const server = new Server({ name: `sdk-${mode}`, version: "1.0.0" }, { capabilities: { tools: {} } });
  const pages = { "": [["one", "two"], "p2"], p2: [["three", "four"], "p3"], p3: [["five"], undefined] };
  const nested = (levels) => {
    let value = 1;
    for (let i = 0; i < levels; i++) value = { a: value };
    return value;
  };
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    if (mode === "stall-list") return new Promise(() => {});
    if (mode === "duplicates") return { tools: [tool("same"), tool("same"), tool("other")] };
    if (mode === "deep-call") return { tools: [tool("flat"), tool("deep")] };
    if (mode === "deep-list")
      return { tools: [tool("flat"), { ...tool("deep"), inputSchema: { type: "object", properties: nested(2000) } }] };
    const [names, next] = pages[request.params?.cursor ?? ""];
    return next ? { tools: names.map(tool), nextCursor: next } : { tools: names.map(tool) };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => ({
    content: [{ type: "text", text: `called ${request.params.name}` }],
    ...(request.params.name === "deep" ? { _meta: { deep: nested(2000) } } : {}),
  }));
  await server.connect(new StdioServerTransport());
}
