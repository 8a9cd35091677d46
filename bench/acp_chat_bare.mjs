// The bare side of bench_acp_chat: the protocol SDK's own client starts the
// test agent, initializes it, opens a session, sends one prompt, prints the
// reply as one JSON line and ends the agent, as a one-shot chat would.
//   node acp_chat_bare.mjs PROMPT
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { Readable, Writable } from "node:stream";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = new URL(".", import.meta.url);
const require = createRequire(new URL("../testing/npm/package.json", here));
const acp = await import(pathToFileURL(require.resolve("@agentclientprotocol/sdk")).href);

const agentPath = fileURLToPath(new URL("../testing/acp-agents/sdk-agent.mjs", here));
const child = spawn(process.execPath, [agentPath], { stdio: ["pipe", "pipe", "inherit"], cwd: "/tmp" });

let text = "";
const app = acp.client({ name: "bench-chat" });
app.onNotification("session/update", ({ params }) => {
  const u = params.update;
  if (u.sessionUpdate === "agent_message_chunk" && typeof u.content?.text === "string") text += u.content.text;
});
const connection = app.connect(acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)));
const agent = connection.agent;
await agent.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
const session = await agent.request("session/new", { cwd: "/tmp", mcpServers: [] });
const answer = await agent.request("session/prompt", {
  sessionId: session.sessionId,
  prompt: [{ type: "text", text: process.argv[2] ?? "hello" }],
});
process.stdout.write(JSON.stringify({ stop_reason: answer.stopReason, text }) + "\n");
const ended = new Promise((resolve) => child.once("exit", resolve));
child.stdin.end();
await ended;
process.exit(0);
