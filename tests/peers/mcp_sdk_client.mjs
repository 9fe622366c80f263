// Drives `<program> --mcp` with the official MCP SDK client: handshake, tool list, then each tool call given
// as JSON on the command line. Prints one JSON object with what the client saw.
//   node mcp_sdk_client.mjs <program> '[{"name":"get_library","arguments":{}}, ...]'
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, callsText] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: program,
  args: ["--mcp"],
  env: { ...process.env },
  stderr: "inherit",
});
const client = new Client({ name: "quillet-tests", version: "1.0.0" });
await client.connect(transport);
const out = {
  serverVersion: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
  tools: (await client.listTools()).tools,
  results: [],
};
for (const call of JSON.parse(callsText || "[]")) {
  try {
    out.results.push(await client.callTool(call, undefined, { timeout: 120000 }));
  } catch (error) {
    out.results.push({ thrown: String(error) });
  }
}
await client.close();
process.stdout.write(JSON.stringify(out) + "\n");
