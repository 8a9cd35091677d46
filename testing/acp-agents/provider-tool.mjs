// The provider side of the SDK test agent: when ACP_TEST_PROVIDER names a
// hosted tool ("claude", "codex" or "kimi"), the agent behaves as that tool's
// ACP adapter does towards the node. Its sessions get the tool's kind of id
// (a UUID), each turn is written to the tool's own transcript in the tool's
// layout under its data directory, and the claude adapter sends a usage
// update carrying the account's rate-limit window in its "_meta".
//
// Settings (all optional but the first two):
//   ACP_TEST_PROVIDER            "claude", "codex" or "kimi"
//   ACP_TEST_HOME                the tool's data directory (CLAUDE_CONFIG_DIR,
//                                CODEX_HOME, KIMI_CODE_HOME or its default)
//   ACP_TEST_STANDIN_LOG         file that gets {"pid","stop_ms"} when the agent ends
//   ACP_TEST_TOKENS              JSON {"input","output","cacheRead","cacheWrite"}:
//                                one turn's counts (default 120, 45, 30, 8)
//   ACP_TEST_RATE_LIMIT          JSON object put under "_meta" → "_claude/rateLimit"
//                                of each usage update, or an array of them used
//                                turn by turn (cycled); "none" sends no usage update
//                                (default: five_hour, allowed, 0.25, in five hours)
//   ACP_TEST_TRANSCRIPT          "none": no transcript is written
//   ACP_TEST_TRANSCRIPT_LAG_MS   the last line feed of a turn is written this long
//                                after the answer (a tool still writing)
//   ACP_TEST_PROMPT_USAGE        "1": the answer to a prompt carries the turn's usage
import { appendFileSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createHash, randomUUID } from "node:crypto";
import { join } from "node:path";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const iso = (ms) => new Date(ms).toISOString();
const pad = (n) => String(n).padStart(2, "0");

// A time strictly after `after`, so a record written for a turn lies inside
// the node's turn window (which opens just before the prompt was sent).
async function later(after) {
  while (Date.now() <= after) await sleep(1);
  return Date.now();
}

// The rollout file of session `id` up to `depth` levels below `dir`.
function findRollout(dir, id, depth) {
  let entries;
  try {
    entries = readdirSync(dir, { withFileTypes: true });
  } catch {
    return null;
  }
  for (const e of entries) {
    if (e.isFile() && e.name.startsWith("rollout-") && e.name.endsWith(`-${id}.jsonl`)) return join(dir, e.name);
    if (e.isDirectory() && depth > 0) {
      const inner = findRollout(join(dir, e.name), id, depth - 1);
      if (inner) return inner;
    }
  }
  return null;
}

export function providerTool(env) {
  const provider = env.ACP_TEST_PROVIDER;
  if (!provider) return null;
  if (!["claude", "codex", "kimi"].includes(provider)) throw new Error(`unknown ACP_TEST_PROVIDER ${provider}`);
  const home = env.ACP_TEST_HOME;
  if (!home) throw new Error("ACP_TEST_HOME is not set");
  const tokens = { input: 120, output: 45, cacheRead: 30, cacheWrite: 8, ...JSON.parse(env.ACP_TEST_TOKENS ?? "{}") };
  const writeTranscript = env.ACP_TEST_TRANSCRIPT !== "none";
  const lagMs = Number(env.ACP_TEST_TRANSCRIPT_LAG_MS ?? 0);
  const rateLimits =
    env.ACP_TEST_RATE_LIMIT === "none"
      ? []
      : env.ACP_TEST_RATE_LIMIT
        ? [JSON.parse(env.ACP_TEST_RATE_LIMIT)].flat()
        : null;

  if (env.ACP_TEST_STANDIN_LOG) {
    process.on("exit", () => {
      appendFileSync(env.ACP_TEST_STANDIN_LOG, JSON.stringify({ pid: process.pid, stop_ms: Date.now() }) + "\n");
    });
  }

  // Per session: its working directory, transcript file and running totals.
  const sessions = new Map();

  const transcriptOf = (id, cwd, createdMs) => {
    if (provider === "claude") {
      const dir = join(home, "projects", cwd.replace(/[^A-Za-z0-9]/g, "-"));
      mkdirSync(dir, { recursive: true });
      return join(dir, `${id}.jsonl`);
    }
    if (provider === "codex") {
      const d = new Date(createdMs);
      const day = [String(d.getUTCFullYear()), pad(d.getUTCMonth() + 1), pad(d.getUTCDate())];
      const dir = join(home, "sessions", ...day);
      mkdirSync(dir, { recursive: true });
      const stamp = `${day.join("-")}T${pad(d.getUTCHours())}-${pad(d.getUTCMinutes())}-${pad(d.getUTCSeconds())}`;
      return join(dir, `rollout-${stamp}-${id}.jsonl`);
    }
    const group = createHash("md5").update(cwd).digest("hex");
    const dir = join(home, "sessions", group, id);
    mkdirSync(join(dir, "agents", "main"), { recursive: true });
    writeFileSync(join(dir, "state.json"), JSON.stringify({ id, cwd, created_at: createdMs }) + "\n");
    return join(dir, "agents", "main", "wire.jsonl");
  };

  // Lines are appended whole; the last one of a turn may leave its line feed
  // for later, as a tool that has not finished writing does.
  const append = (s, records, holdLast = false) => {
    if (!writeTranscript || records.length === 0) return;
    const text = records.map((r) => JSON.stringify(r)).join("\n");
    appendFileSync(s.file, holdLast ? text : text + "\n");
  };

  const open = (id, cwd) => {
    const now = Date.now();
    const s = {
      cwd,
      file: writeTranscript ? transcriptOf(id, cwd, now) : null,
      turns: 0,
      totals: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 },
    };
    sessions.set(id, s);
    return s;
  };

  return {
    provider,
    newSessionId: () => randomUUID(),

    // A new session: the tool's first transcript lines.
    opened(id, cwd) {
      const s = open(id, cwd);
      if (provider === "codex") {
        const t = Date.now();
        append(s, [
          {
            timestamp: iso(t),
            type: "session_meta",
            payload: { id, timestamp: iso(t), cwd, originator: "codex_standin", cli_version: "0.0.1" },
          },
        ]);
      }
    },

    // A loaded session: the transcript goes on where it was (a codex rollout
    // keeps its running totals), or starts afresh when there is none.
    loaded(id, cwd) {
      if (sessions.has(id)) return;
      if (provider === "codex" && writeTranscript) {
        const found = findRollout(join(home, "sessions"), id, 3);
        if (found) {
          const s = { cwd, file: found, turns: 0, totals: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 } };
          for (const line of readFileSync(found, "utf8").split("\n")) {
            let r;
            try {
              r = JSON.parse(line);
            } catch {
              continue;
            }
            const t = r?.payload?.info?.total_token_usage;
            if (r?.payload?.type === "token_count" && t) {
              s.totals = {
                input: t.input_tokens - t.cached_input_tokens - (t.cache_write_input_tokens ?? 0),
                output: t.output_tokens,
                cacheRead: t.cached_input_tokens,
                cacheWrite: t.cache_write_input_tokens ?? 0,
              };
            }
            if (r?.payload?.type === "task_complete") s.turns += 1;
          }
          sessions.set(id, s);
          return;
        }
      }
      this.opened(id, cwd);
    },

    // One turn: usage update (claude), transcript records. Gives the answer's
    // extra members and a function to run once the answer is sent.
    async turn(id, promptText, received, client) {
      const s = sessions.get(id) ?? open(id, process.cwd());
      s.turns += 1;
      const turnNo = s.turns;
      for (const k of Object.keys(s.totals)) s.totals[k] += tokens[k];
      const usage = {
        totalTokens: tokens.input + tokens.output + tokens.cacheRead + tokens.cacheWrite,
        inputTokens: tokens.input,
        outputTokens: tokens.output,
        cachedReadTokens: tokens.cacheRead,
        cachedWriteTokens: tokens.cacheWrite,
      };
      const t0 = await later(received);

      if (provider === "claude") {
        const limits = rateLimits ?? [
          { rateLimitType: "five_hour", status: "allowed", utilization: 0.25, resetsAt: Math.floor(t0 / 1000) + 5 * 3600 },
        ];
        if (limits.length > 0) {
          const rl = limits[(turnNo - 1) % limits.length];
          await client.notify("session/update", {
            sessionId: id,
            update: {
              sessionUpdate: "usage_update",
              used: s.totals.input + s.totals.cacheRead + s.totals.cacheWrite + s.totals.output,
              size: 200000,
              cost: { amount: 0.0125 * turnNo, currency: "USD" },
              _meta: { "_claude/rateLimit": rl },
            },
          });
        }
      }

      const base = { sessionId: id, cwd: s.cwd };
      const records = [];
      if (provider === "claude") {
        const messageId = `msg_standin_${id.slice(0, 8)}_${turnNo}`;
        const u = {
          input_tokens: tokens.input,
          output_tokens: tokens.output,
          cache_read_input_tokens: tokens.cacheRead,
          cache_creation_input_tokens: tokens.cacheWrite,
        };
        const assistant = (content) => ({
          ...base,
          type: "assistant",
          uuid: randomUUID(),
          timestamp: iso(Date.now()),
          message: { id: messageId, type: "message", role: "assistant", model: "claude-standin", content, usage: u },
        });
        records.push({ ...base, type: "user", uuid: randomUUID(), timestamp: iso(t0), message: { role: "user", content: promptText } });
        // One model message is written on two lines with the same usage.
        records.push(assistant([{ type: "thinking", thinking: "…" }]));
        records.push(assistant([{ type: "text", text: `answer ${turnNo}` }]));
        records.push({ ...base, type: "system", subtype: "turn_duration", durationMs: Date.now() - t0, timestamp: iso(Date.now()) });
      } else if (provider === "codex") {
        const turnId = `turn-${turnNo}`;
        const ev = (payload) => ({ timestamp: iso(Date.now()), type: "event_msg", payload });
        const total = {
          input_tokens: s.totals.input + s.totals.cacheRead + s.totals.cacheWrite,
          cached_input_tokens: s.totals.cacheRead,
          cache_write_input_tokens: s.totals.cacheWrite,
          output_tokens: s.totals.output,
          total_tokens: s.totals.input + s.totals.cacheRead + s.totals.cacheWrite + s.totals.output,
        };
        records.push(ev({ type: "task_started", turn_id: turnId, model_context_window: 258400 }));
        records.push(ev({ type: "token_count", info: null }));
        records.push({ timestamp: iso(Date.now()), type: "response_item", payload: { type: "message", role: "user", content: [{ type: "input_text", text: promptText }] } });
        records.push(ev({ type: "token_count", info: { total_token_usage: total, model_context_window: 258400 } }));
        records.push(ev({ type: "task_complete", turn_id: turnId, last_agent_message: `answer ${turnNo}` }));
      } else {
        const rec = (type, extra = {}) => ({ agentId: "main", type, time: Date.now(), ...extra });
        const half = (n) => Math.floor(n / 2);
        const part = (f) => ({
          inputOther: f(tokens.input),
          output: f(tokens.output),
          inputCacheRead: f(tokens.cacheRead),
          inputCacheCreation: f(tokens.cacheWrite),
        });
        records.push(rec("turn.prompt", { text: promptText }));
        // The turn's usage in two records, and a session total that is not the turn's.
        records.push(rec("usage.record", { usageScope: "turn", usage: part(half) }));
        records.push(rec("usage.record", { usageScope: "turn", usage: part((n) => n - half(n)) }));
        records.push(rec("usage.record", { usageScope: "session", usage: part((n) => n * turnNo) }));
        records.push(rec("turn.ended"));
      }
      append(s, records, lagMs > 0);
      return {
        extra: env.ACP_TEST_PROMPT_USAGE === "1" ? { usage } : {},
        after: () => {
          if (writeTranscript && lagMs > 0) setTimeout(() => appendFileSync(s.file, "\n"), lagMs);
        },
      };
    },
  };
}
