// The official MCP SDK client drives quonvelli-hook's MCP bridge over standard input and
// output. Run by tests/hook with HOOK_PROGRAM, HOOK_TOKEN_FILE and HOOK_RUNTIME_DIR set; the
// relay fake there answers tools/list and tools/call.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { LATEST_PROTOCOL_VERSION } from "@modelcontextprotocol/sdk/types.js";

test("the SDK client talks to the bridge", async () => {
  const transport = new StdioClientTransport({
    command: process.env.HOOK_PROGRAM,
    args: ["mcp", "--token-file", process.env.HOOK_TOKEN_FILE],
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", XDG_RUNTIME_DIR: process.env.HOOK_RUNTIME_DIR },
    stderr: "pipe",
  });
  const client = new Client({ name: "quonvelli-test", version: "1.0.0" });
  await client.connect(transport);
  try {
    assert.equal(transport.stderr === null ? null : typeof transport.stderr, "object");
    assert.deepEqual(client.getServerVersion(), { name: "quonvelli", version: "0.1.1" });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.equal(client.getNegotiatedProtocolVersion?.() ?? LATEST_PROTOCOL_VERSION, LATEST_PROTOCOL_VERSION);

    assert.deepEqual(await client.ping(), {});
    assert.deepEqual((await client.listResources()).resources, []);

    const tools = await client.listTools();
    assert.deepEqual(tools.tools.map((t) => t.name), ["echo", "fail"]);

    const called = await client.callTool({ name: "echo", arguments: { text: "hi there" } });
    assert.deepEqual(called.content, [{ type: "text", text: "echo: hi there" }]);

    await assert.rejects(client.callTool({ name: "fail", arguments: {} }), (error) => {
      assert.equal(error.code, -32603);
      assert.match(error.message, /This Quonvelli turn has ended\./);
      return true;
    });
  } finally {
    await client.close();
  }
});
