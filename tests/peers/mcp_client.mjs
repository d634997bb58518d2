// A real MCP client (the official SDK) for the tests. Usage:
//   node mcp_client.mjs http <url> <steps.json>
//   node mcp_client.mjs stdio <command> <steps.json>
// steps.json is a list of steps: {"op":"list"} or {"op":"call","name":...,
// "arguments":{...}} or {"op":"poll","task_id_from":<step index>,
// "until_not":"running","max":<n>,"every_ms":<ms>}. Prints one JSON object per
// step on its own line: {"tools":[...]} or {"result":<parsed first text>,
// "isError":bool} or {"error":"..."}.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { readFileSync } from 'node:fs';

const [mode, target, stepsFile] = process.argv.slice(2);
const steps = JSON.parse(readFileSync(stepsFile, 'utf8'));

const transport = mode === 'http'
  ? new StreamableHTTPClientTransport(new URL(target))
  : new StdioClientTransport({ command: target, args: [], env: process.env, stderr: 'inherit' });
const client = new Client({ name: 'zephra-tests', version: '1.0.0' });
await client.connect(transport);

const results = [];
const parse = (res) => {
  const first = (res.content || [])[0];
  let value = first && first.text;
  try { value = JSON.parse(value); } catch { /* keep text */ }
  return { result: value, isError: !!res.isError };
};
for (const step of steps) {
  try {
    if (step.op === 'list') {
      const r = await client.listTools();
      results.push({ tools: r.tools });
    } else if (step.op === 'call') {
      results.push(parse(await client.callTool({ name: step.name, arguments: step.arguments || {} })));
    } else if (step.op === 'poll') {
      const taskId = results[step.task_id_from].result.task_id;
      let out = null;
      for (let i = 0; i < (step.max || 100); i++) {
        out = parse(await client.callTool({ name: 'get_task_result', arguments: { task_id: taskId } }));
        if (!out.result || out.result.status !== step.until_not) break;
        await new Promise((r) => setTimeout(r, step.every_ms || 100));
      }
      results.push(out);
    }
  } catch (e) {
    results.push({ error: String(e && e.message || e) });
  }
  console.log(JSON.stringify(results[results.length - 1]));
}
await client.close();
