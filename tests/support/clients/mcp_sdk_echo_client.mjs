// The official MCP SDK client making `tools/call` round trips to server-everything's echo
// tool, for bench/mcp_client to set against our client. Usage:
//   node mcp_sdk_echo_client.mjs stdio CALLS
//   node mcp_sdk_echo_client.mjs http CALLS URL
// Prints one line of JSON: each call's time in microseconds, in order.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { fileURLToPath } from "node:url";

const [mode, count, url] = process.argv.slice(2);
const everything = fileURLToPath(
  new URL("./node_modules/@modelcontextprotocol/server-everything/dist/index.js", import.meta.url));
const transport = mode === "stdio"
  ? new StdioClientTransport({ command: process.execPath, args: [everything, "stdio"], stderr: "ignore" })
  : new StreamableHTTPClientTransport(new URL(url));
const client = new Client({ name: "quonvelli-bench", version: "1.0.0" });
await client.connect(transport);
const times = [];
for (let i = 0; i < Number(count); ++i) {
  const started = process.hrtime.bigint();
  const result = await client.callTool({ name: "echo", arguments: { message: `round ${i}` } });
  times.push(Number(process.hrtime.bigint() - started) / 1000);
  if (result.isError) throw new Error(JSON.stringify(result));
}
await client.close();
process.stdout.write(JSON.stringify(times) + "\n");
