// A test ACP agent built on the protocol's own SDK, scripted through its
// environment. Every setting is optional:
//   ACP_TEST_LOG                 file that receives one JSON line per message the agent got
//                                ({"method":..., "params":...}) and per outcome it saw
//   ACP_TEST_STDERR              JSON array of lines written to stderr at start
//   ACP_TEST_EXIT                "start": exit at once after the stderr lines;
//                                "prompt": exit when a prompt arrives (without answering);
//                                "chunks": exit once a prompt's chunks are sent (without answering);
//                                "initialized": exit 100 ms after answering initialize
//   ACP_TEST_EXIT_CODE           exit status for ACP_TEST_EXIT (default 3)
//   ACP_TEST_LOAD_SESSION        "1": announce loadSession support ("0" turns off a
//                                provider's default of announcing it)
//   ACP_TEST_AUTH_REQUIRED       "1": session/new fails with code -32000
//   ACP_TEST_PROMPT_DELAY_MS     time a prompt takes before its answer (default 0)
//   ACP_TEST_UPDATES             agent_message_chunk updates sent during a prompt (default 1)
//   ACP_TEST_UPDATE_INTERVAL_MS  pause between those updates (default 0)
//   ACP_TEST_PERMISSION          "1": ask session/request_permission before answering
//   ACP_TEST_READ_FILE           path read with fs/read_text_file during a prompt
//   ACP_TEST_IGNORE_CANCEL       "1": session/cancel does not end the prompt
//   ACP_TEST_SILENT_PROMPT       "1": never answer session/prompt (a cancel changes nothing)
//   ACP_TEST_STOP_REASON         the "stopReason" of an answer that was not cancelled (default
//                                "end_turn"; any text, also one outside the protocol's five)
//   ACP_TEST_USAGE               JSON sent as the answer's "usage" (any value)
//   ACP_TEST_ANSWERS             JSON object: a prompt whose text is one of its keys is answered
//                                with that key's value exactly as it is (after its chunks)
//   ACP_TEST_AGENT_INFO          JSON for "agentInfo" in the initialize answer ("null": none)
//   ACP_TEST_AUTH_METHODS        JSON array for "authMethods"
//   ACP_TEST_PROMPT_CAPS         JSON for agentCapabilities.promptCapabilities
//   ACP_TEST_SESSION_CLOSE       "1": announce sessionCapabilities.close ({})
//   ACP_TEST_PROTOCOL_VERSION    the protocol version answered (default 1)
//   ACP_TEST_SILENT_INIT         "1": never answer initialize
//   ACP_TEST_HOLD_INIT           file: initialize is answered once it exists
//   ACP_TEST_INIT_EXIT           "1": exit (status ACP_TEST_EXIT_CODE) when initialize arrives
//   ACP_TEST_IGNORE_EOF          "1": keep running after the input closed
//   ACP_TEST_IGNORE_TERM         "1": ignore SIGTERM
//   ACP_TEST_GRANDCHILD          file that receives the pid of a grandchild started at once,
//                                which ignores SIGTERM and runs until killed
//   ACP_TEST_SESSION_UPDATES     JSON array of "update" objects sent as session/update during a
//                                prompt, in order, before its chunks
//   ACP_TEST_CALLS               JSON array of [method, params] requests sent to the client during
//                                a prompt, all at once ("sessionId" is filled in when params lack
//                                it); each outcome is logged as {"outcome":"call","index":i,
//                                "result":...} or {... "error":{"code","message","data"}}
//   ACP_TEST_CALLS_SERIAL        "1": those requests one after the other instead
//   ACP_TEST_PROVIDER            "claude", "codex" or "kimi": acts as that tool's adapter
//                                (transcripts, usage updates; see provider-tool.mjs)
//   ACP_TEST_CONFIG_OPTIONS      JSON for "configOptions" in the session/new and session/load answers
//   ACP_TEST_MODES               JSON for "modes" in those answers
//   ACP_TEST_LOAD_ANSWER         JSON answered to session/load instead (default: the two above)
//   ACP_TEST_SET_CONFIG          session/set_config_option: "confirm" (default: the option's
//                                currentValue becomes the requested value), "ignore" (answers the
//                                options unchanged) or "error"
//   ACP_TEST_SET_MODE            session/set_mode: "ok" (default) or "error"
//   ACP_TEST_HOLD_NEW            file: session/new waits until it exists
//   ACP_TEST_SILENT_NEW          "1": never answer session/new
//   ACP_TEST_SILENT_LOAD         "1": never answer session/load
//   ACP_TEST_SILENT_CLOSE        "1": never answer session/close
//   ACP_TEST_EXIT_ON             method name: exit (status ACP_TEST_EXIT_CODE) when it arrives
// Extension methods for benchmarks and byte counts:
//   "_test/echo"    answers its params
//   "_test/notify"  sends params.count session/update notifications, then answers {"sent": count}
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { appendFileSync, existsSync, writeFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const require = createRequire(new URL("../npm/package.json", import.meta.url));
const acp = await import(pathToFileURL(require.resolve("@agentclientprotocol/sdk")).href);
const { providerTool } = await import(new URL("./provider-tool.mjs", import.meta.url).href);

const env = process.env;
const tool = providerTool(env);
const logPath = env.ACP_TEST_LOG;
const log = (entry) => {
  if (logPath) appendFileSync(logPath, JSON.stringify(entry) + "\n");
};
const num = (name, dflt) => (env[name] === undefined ? dflt : Number(env[name]));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

for (const line of JSON.parse(env.ACP_TEST_STDERR ?? "[]")) process.stderr.write(line + "\n");
const exitCode = num("ACP_TEST_EXIT_CODE", 3);
if (env.ACP_TEST_EXIT === "start") process.exit(exitCode);
if (env.ACP_TEST_IGNORE_TERM === "1") process.on("SIGTERM", () => {});
if (env.ACP_TEST_GRANDCHILD) {
  const grandchild = spawn("/bin/sh", ["-c", "trap '' TERM; while :; do sleep 0.05; done"], {
    stdio: "ignore",
  });
  writeFileSync(env.ACP_TEST_GRANDCHILD, String(grandchild.pid));
}
const json = (name, dflt) => (env[name] === undefined ? dflt : JSON.parse(env[name]));

// Prompts in flight per session: cancelling resolves their wait early.
const running = new Map();
let sessions = 0;

const app = acp.agent({ name: "deza-vezi-test-agent" });

app.onRequest("initialize", async ({ params }) => {
  log({ method: "initialize", params });
  if (env.ACP_TEST_INIT_EXIT === "1") process.exit(exitCode);
  if (env.ACP_TEST_SILENT_INIT === "1") await new Promise(() => {});
  if (env.ACP_TEST_HOLD_INIT) while (!existsSync(env.ACP_TEST_HOLD_INIT)) await sleep(5);
  // A provider's adapter can load its sessions unless told otherwise.
  const agentCapabilities = {
    loadSession: env.ACP_TEST_LOAD_SESSION === "1" || (tool !== null && env.ACP_TEST_LOAD_SESSION !== "0"),
  };
  if (env.ACP_TEST_PROMPT_CAPS !== undefined) agentCapabilities.promptCapabilities = json("ACP_TEST_PROMPT_CAPS");
  if (env.ACP_TEST_SESSION_CLOSE === "1") agentCapabilities.sessionCapabilities = { close: {} };
  const answer = {
    protocolVersion: num("ACP_TEST_PROTOCOL_VERSION", 1),
    agentCapabilities,
    authMethods: json("ACP_TEST_AUTH_METHODS", []),
  };
  const info = json("ACP_TEST_AGENT_INFO", { name: "deza-vezi-test-agent", version: "1.2.3" });
  if (info !== null) answer.agentInfo = info;
  if (env.ACP_TEST_EXIT === "initialized") setTimeout(() => process.exit(exitCode), 100);
  return answer;
});

// The configuration the agent reports, changed by set_config_option.
let configOptions = json("ACP_TEST_CONFIG_OPTIONS", undefined);
const modes = json("ACP_TEST_MODES", undefined);
const reported = () => {
  const out = {};
  if (configOptions !== undefined) out.configOptions = configOptions;
  if (modes !== undefined) out.modes = modes;
  return out;
};
const never = () => new Promise(() => {});
const exitOn = (method) => {
  if (env.ACP_TEST_EXIT_ON === method) process.exit(exitCode);
};

app.onRequest("session/new", async ({ params }) => {
  log({ method: "session/new", params });
  exitOn("session/new");
  if (env.ACP_TEST_AUTH_REQUIRED === "1") throw new acp.RequestError(-32000, "Authentication required");
  if (env.ACP_TEST_SILENT_NEW === "1") await never();
  if (env.ACP_TEST_HOLD_NEW) while (!existsSync(env.ACP_TEST_HOLD_NEW)) await sleep(5);
  sessions += 1;
  if (tool) {
    const sessionId = tool.newSessionId();
    tool.opened(sessionId, params.cwd);
    return { sessionId, ...reported() };
  }
  const answer = { sessionId: `sess-${sessions}`, ...reported() };
  log({ outcome: "session/new", sessionId: answer.sessionId });
  return answer;
});

app.onRequest("session/load", async ({ params }) => {
  log({ method: "session/load", params });
  exitOn("session/load");
  if (env.ACP_TEST_SILENT_LOAD === "1") await never();
  if (tool) tool.loaded(params.sessionId, params.cwd);
  return json("ACP_TEST_LOAD_ANSWER", reported());
});

app.onRequest("session/close", async ({ params }) => {
  log({ method: "session/close", params });
  exitOn("session/close");
  if (env.ACP_TEST_SILENT_CLOSE === "1") await never();
  return {};
});

app.onRequest("session/set_mode", ({ params }) => {
  log({ method: "session/set_mode", params });
  if (env.ACP_TEST_SET_MODE === "error") throw new acp.RequestError(-32602, `unknown mode ${params.modeId}`);
  return {};
});

app.onRequest("session/set_config_option", ({ params }) => {
  log({ method: "session/set_config_option", params });
  const how = env.ACP_TEST_SET_CONFIG ?? "confirm";
  if (how === "error") throw new acp.RequestError(-32602, `unknown option ${params.configId}`);
  if (how === "confirm" && Array.isArray(configOptions)) {
    configOptions = configOptions.map((o) => (o.id === params.configId ? { ...o, currentValue: params.value } : o));
  }
  return { configOptions: configOptions ?? [] };
});

app.onNotification("session/cancel", ({ params }) => {
  log({ method: "session/cancel", params });
  if (env.ACP_TEST_IGNORE_CANCEL === "1") return;
  const cancel = running.get(params.sessionId);
  if (cancel) cancel();
});

app.onRequest("session/prompt", async ({ params, client }) => {
  const received = Date.now();
  log({ method: "session/prompt", params });
  if (env.ACP_TEST_EXIT === "prompt") process.exit(exitCode);
  const sessionId = params.sessionId;
  let cancelled = false;
  let wake = () => {};
  running.set(sessionId, () => {
    cancelled = true;
    wake();
  });
  const pause = (ms) =>
    new Promise((resolve) => {
      const t = setTimeout(resolve, ms);
      wake = () => {
        clearTimeout(t);
        resolve();
      };
    });
  try {
    let text = "";
    if (env.ACP_TEST_READ_FILE) {
      const got = await client.request("fs/read_text_file", { sessionId, path: env.ACP_TEST_READ_FILE });
      text = got.content;
      log({ outcome: "fs/read_text_file", result: got });
    }
    if (env.ACP_TEST_PERMISSION === "1") {
      const answer = await client.request("session/request_permission", {
        sessionId,
        toolCall: { toolCallId: "call-1", title: "Write a file", kind: "edit", status: "pending" },
        options: [
          { optionId: "yes", name: "Allow", kind: "allow_once" },
          { optionId: "no", name: "Reject", kind: "reject_once" },
        ],
      });
      log({ outcome: "session/request_permission", result: answer });
    }
    for (const update of JSON.parse(env.ACP_TEST_SESSION_UPDATES ?? "[]")) {
      await client.notify("session/update", { sessionId, update });
    }
    const calls = JSON.parse(env.ACP_TEST_CALLS ?? "[]");
    const send = async ([method, params], index) => {
      try {
        const result = await client.request(method, { sessionId, ...params });
        log({ outcome: "call", index, result });
      } catch (e) {
        log({ outcome: "call", index, error: { code: e.code, message: e.message, data: e.data } });
      }
    };
    if (env.ACP_TEST_CALLS_SERIAL === "1") {
      for (const [index, c] of calls.entries()) await send(c, index);
    } else {
      await Promise.all(calls.map(send));
    }
    const updates = num("ACP_TEST_UPDATES", 1);
    const interval = num("ACP_TEST_UPDATE_INTERVAL_MS", 0);
    for (let i = 0; i < updates && !cancelled; i++) {
      await client.notify("session/update", {
        sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: text || `chunk ${i}` } },
      });
      if (interval > 0) await pause(interval);
    }
    if (env.ACP_TEST_EXIT === "chunks") process.exit(exitCode);
    const delay = num("ACP_TEST_PROMPT_DELAY_MS", 0);
    if (delay > 0 && !cancelled) await pause(delay);
    if (env.ACP_TEST_SILENT_PROMPT === "1") await never();
    const promptText = (params.prompt ?? []).map((b) => b.text ?? "").join("");
    const answers = json("ACP_TEST_ANSWERS", {});
    if (Object.prototype.hasOwnProperty.call(answers, promptText)) {
      log({ outcome: "session/prompt", answer: answers[promptText] });
      return answers[promptText];
    }
    const stopReason = cancelled ? "cancelled" : (env.ACP_TEST_STOP_REASON ?? "end_turn");
    let extra = env.ACP_TEST_USAGE === undefined ? {} : { usage: json("ACP_TEST_USAGE") };
    if (tool && !cancelled) {
      const done = await tool.turn(sessionId, promptText, received, client);
      extra = done.extra;
      setImmediate(done.after);
    }
    log({ outcome: "session/prompt", stopReason });
    return { stopReason, ...extra };
  } finally {
    running.delete(sessionId);
  }
});

app.onRequest("*", async ({ method, params, client }) => {
  if (method === "_test/echo") return params ?? {};
  if (method === "_test/notify") {
    const count = params?.count ?? 0;
    for (let i = 0; i < count; i++) {
      await client.notify("session/update", {
        sessionId: "bench",
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "x" } },
      });
    }
    return { sent: count };
  }
  log({ method, params });
  throw acp.RequestError.methodNotFound(method);
});

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
if (env.ACP_TEST_IGNORE_EOF === "1") setInterval(() => {}, 1000);
else process.exit(0);
