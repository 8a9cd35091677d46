// The protocol SDK's own client driving the test agent, for bench_acp: it
// starts the agent, initializes it, then runs the commands it reads on stdin
// (one per line) and answers each with the elapsed nanoseconds on stdout.
//   rt N        N requests "_test/echo", one after the other
//   pipe N W    N requests "_test/echo", W in flight at a time
//   notify N    one "_test/notify" with count N (N session/update notifications)
//   echo BYTES  one "_test/echo" whose params carry a string of BYTES bytes
//   parse BYTES JSON.parse of a response frame of BYTES bytes (no I/O)
//   exit
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
import { Readable, Writable } from "node:stream";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = new URL(".", import.meta.url);
const require = createRequire(new URL("../testing/npm/package.json", here));
const acp = await import(pathToFileURL(require.resolve("@agentclientprotocol/sdk")).href);

const agentPath = fileURLToPath(new URL("../testing/acp-agents/sdk-agent.mjs", here));
const child = spawn(process.execPath, [agentPath], { stdio: ["pipe", "pipe", "inherit"] });

let notifications = 0;
const app = acp.client({ name: "bench-driver" });
app.onNotification("session/update", () => {
  notifications += 1;
});
const connection = app.connect(acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)));
const agent = connection.agent;
await agent.request("initialize", { protocolVersion: 1, clientCapabilities: {} });

const now = () => process.hrtime.bigint();
const params = { text: "hello", n: 1 };

async function run(cmd, a, b) {
  const start = now();
  if (cmd === "rt") {
    for (let i = 0; i < a; i++) await agent.request("_test/echo", params);
  } else if (cmd === "pipe") {
    for (let done = 0; done < a; done += b) {
      const batch = [];
      for (let i = 0; i < b && done + i < a; i++) batch.push(agent.request("_test/echo", params));
      await Promise.all(batch);
    }
  } else if (cmd === "notify") {
    notifications = 0;
    const r = await agent.request("_test/notify", { count: a });
    if (r.sent !== a || notifications !== a) throw new Error(`notifications: ${notifications} of ${a}`);
  } else if (cmd === "echo") {
    const r = await agent.request("_test/echo", { blob: "b".repeat(a) });
    if (r.blob.length !== a) throw new Error("echo size");
  } else if (cmd === "parse") {
    const head = '{"jsonrpc":"2.0","id":1,"result":"';
    const text = head + "x".repeat(a - head.length - 2) + '"}';
    const t0 = now();
    const v = JSON.parse(text);
    const t1 = now();
    if (v.id !== 1) throw new Error("parse");
    return t1 - t0;
  }
  return now() - start;
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const [cmd, a, b] = line.trim().split(/\s+/);
  if (cmd === "exit" || cmd === undefined) break;
  const ns = await run(cmd, Number(a), Number(b));
  process.stdout.write(`${ns}\n`);
}
connection.close();
child.kill();
process.exit(0);
