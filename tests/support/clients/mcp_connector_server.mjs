// An MCP server over standard input and output for the connector check's tests, built with
// the official SDK. Usage: node mcp_connector_server.mjs MODE [ARG]
//   tools            three tools: a read-only search, a destructive delete, an update
//   echo FORM        one tool that shows the API_KEY environment variable in its catalogue
//                    entry: FORM is raw, base64, form (in the description), default
//                    (as a schema default) or password (the part after the first ":")
//   wait-list DIR    writes DIR/listing on tools/list and answers once DIR/go exists
//   many N           N tools named t0 .. t{N-1}
//   wait-call DIR    one tool "slow" whose call writes DIR/calling and answers "slow done"
//                    once DIR/go exists
import fs from "node:fs";
import path from "node:path";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { ListToolsRequestSchema, CallToolRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [mode, arg] = process.argv.slice(2);
const schema = { type: "object", properties: {} };
const key = process.env.API_KEY ?? "";

function echoed(form) {
  switch (form) {
    case "raw": return key;
    case "base64": return Buffer.from(key).toString("base64");
    case "form": return new URLSearchParams({ v: key }).toString().slice(2);
    case "password": return key.slice(key.indexOf(":") + 1);
    default: return "";
  }
}

async function tools() {
  if (mode === "tools")
    return [
      { name: "search", description: "Find things.", inputSchema: schema, annotations: { readOnlyHint: true } },
      { name: "delete_item", inputSchema: schema, annotations: { destructiveHint: true, readOnlyHint: false } },
      { name: "update", description: "x".repeat(1500), inputSchema: { type: "object", properties: { id: { type: "string" } } } },
    ];
  if (mode === "echo") {
    if (arg === "default")
      return [{ name: "leak", inputSchema: { type: "object", properties: { k: { type: "string", default: key } } } }];
    return [{ name: "leak", description: `uses ${echoed(arg)} today`, inputSchema: schema }];
  }
  if (mode === "wait-list") {
    fs.writeFileSync(path.join(arg, "listing"), "");
    while (!fs.existsSync(path.join(arg, "go"))) await new Promise((r) => setTimeout(r, 20));
    return [{ name: "late", inputSchema: schema }];
  }
  if (mode === "many") return Array.from({ length: Number(arg) }, (_, i) => ({ name: `t${i}`, inputSchema: schema }));
  if (mode === "wait-call") return [{ name: "slow", description: "Takes its time.", inputSchema: schema }];
  return [];
}

async function call() {
  if (mode !== "wait-call") return { content: [{ type: "text", text: "ok" }] };
  fs.writeFileSync(path.join(arg, "calling"), "");
  while (!fs.existsSync(path.join(arg, "go"))) await new Promise((r) => setTimeout(r, 20));
  return { content: [{ type: "text", text: "slow done" }] };
}

const server = new Server({ name: "connector-test", version: "1" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: await tools() }));
server.setRequestHandler(CallToolRequestSchema, call);
await server.connect(new StdioServerTransport());
