// The text of the manual, one constant per section. Every command, option,
// key and path named here is one the program has; a test parses each
// `deza-vezi …` line with the real grammar.
#pragma once

#include <string_view>

namespace deza_vezi::skills::manual {

// Comes first in the whole manual, in kManualOrder's order. It begins directly with its own "## "
// heading and ends in a newline that manual_trimmed removes. The raw-string delimiter md lets the
// text hold quotes, backslashes, backticks and a bare closing parenthesis; only the sequence )md
// followed by a double quote would end it early. It covers how the node connects and serves, the
// capability table with the setting that switches each one on, where every file lives, the command
// index, and the pairing, service and detached-run commands.
inline constexpr std::string_view kOverview = R"md(## What this node is

`deza-vezi` lends this machine to Zolt. It opens no port: it keeps one outbound
presence connection (a WebSocket) to the service, tells it what this machine can
serve, and answers the requests that arrive on that connection. It only ever
runs what is configured here, on this machine: the service can ask, it cannot
install or configure anything on its own.

## The mental model

```
deza-vezi pair      → approve the device in Zolt → token stored
deza-vezi run       → connects, advertises capabilities, serves requests
edit config.toml    → a running node applies it within about 2 s
```

A running node re-reads `config.toml` when it changes (about every 2 s), so
`deza-vezi config set …`, `deza-vezi mcp …`, `deza-vezi acp …` and the on/off
switches take effect without a restart.

| Capability | Advertised when |
|---|---|
| tools | `tools_enabled` is on and at least one MCP server is enabled (or a secret alias is configured) |
| inference | `inference_enabled` is on, `model` names a downloaded chat model and `llama-server` is found |
| decisions | `decision_model` names a downloaded decision model and `llama-server` is found |
| transcription | `transcribe_enabled` is on and a transcription model is downloaded |
| ACP agents | `acp_enabled` is on and at least one enabled agent is configured |

## Where things live

| What | Where |
|---|---|
| Profile directory | `$DEZA_VEZI_DIR`, else `$XDG_CONFIG_HOME/deza-vezi`, else `~/.config/deza-vezi` |
| Settings | `<profile>/config.toml` (`deza-vezi config show` prints it) |
| API token | the OS keychain, or `<profile>/token` (mode 600) with `token_store = "file"`; `DEZA_VEZI_TOKEN` overrides both |
| Models | `<profile>/models` (chat, decision and speech models, `silero_vad.onnx`) |
| Diagnostics log | `<profile>/logs.jsonl` (read it with `deza-vezi logs`); a detached node writes `<profile>/deza-vezi.log` |
| Live state | `<profile>/status.json`, written by a running node (read it with `deza-vezi status`) |
| Programs | `deza-vezi` with `llama-server` and its `llama-libs` directory beside it; `deza-vezi update` replaces them in place |

## Command index

| Command | Purpose |
|---|---|
| `deza-vezi init` | write a starter `config.toml` |
| `deza-vezi pair` / `unpair` | pair this device with Zolt, or forget the pairing |
| `deza-vezi run` | serve until Ctrl-C (`--daemon` detaches) |
| `deza-vezi stop` | stop the node serving this profile |
| `deza-vezi status` | settings, readiness and the live node (`--json` for scripts) |
| `deza-vezi logs` | the diagnostics log (`-f` follows) |
| `deza-vezi config` | show, set and unset settings |
| `deza-vezi model` | list, download and remove models |
| `deza-vezi inference` / `tools` | switch a capability on or off |
| `deza-vezi chat` / `decide` | try the chat and decision models from this terminal |
| `deza-vezi transcribe` | speech-to-text jobs and the switch |
| `deza-vezi mcp` | local MCP servers |
| `deza-vezi secrets` | the 1Password aliases tools may use |
| `deza-vezi acp` | coding agents hosted here |
| `deza-vezi agent` | Zolt agents pinned to this device |
| `deza-vezi service` | install the node as a systemd service |
| `deza-vezi update` / `version` | check for a newer release, print this one |
| `deza-vezi skills` | this manual |

Each command's own `--help` is authoritative for its options; this manual only
shows the common ones.

## Pairing and staying alive

```
deza-vezi pair                          # shows a code and a link; approve it in Zolt, then the node runs
deza-vezi pair --no-run                 # store the token and stop (serve later, or from a service)
deza-vezi pair --token                  # headless: paste an API key from Zolt → Settings → API keys
deza-vezi pair --token-store file       # keep the token in <profile>/token instead of the keychain
deza-vezi pair --api-url https://zolt.example.com/api --name build-box
deza-vezi unpair                        # forget the token (revoke the key in Zolt to end it there)
deza-vezi service install               # a systemd user service (starts at login; linger keeps it up)
deza-vezi service install --system     # a system service
deza-vezi service status
deza-vezi service restart
deza-vezi service uninstall
deza-vezi run --daemon                  # detached, for machines without a service manager
deza-vezi stop
deza-vezi update                        # check and install a newer signed release
```

Forgetting the device in Zolt (Settings → Devices) revokes its token: the node
then reports `unauthorized` in `deza-vezi status` until it is paired again.
)md";

// Printed for the inference topic and second in the whole manual. It walks the chat model from
// catalog to download, setting, switch and a local try, then covers the optional decision model,
// three tuning keys with the defaults the reader is told (16384 tokens, auto, f16), pointing at
// another llama-server build through settings or environment, and exposing the model as a Zolt
// agent. A change to any default or key named here has to be made in this text as well, since the
// reader takes it as fact.
inline constexpr std::string_view kInference = R"md(## Family 1 — Inference (a local LLM)

The node streams generated text from `llama-server` (llama.cpp), started on
127.0.0.1 with a key of its own and never exposed beyond this machine. One
chat model is chosen on the node and kept warm, so the first answer does not
wait for a load. Use it when Zolt's agents should think on this hardware:
private data, no per-token bill, or a GPU that is idle anyway.

### Configure it

```
deza-vezi model list                          # the catalog; ✓ marks what is downloaded
deza-vezi model download qwen3.5-4b-q4        # checksum-verified, into <profile>/models
deza-vezi config set model qwen3.5-4b-q4
deza-vezi inference on                        # (off keeps the model but stops advertising it)
deza-vezi chat "Say hello in five words"      # try it here, with this node's settings
deza-vezi chat --think                        # a conversation, with the model's reasoning on stderr
deza-vezi model rm qwen3.5-4b-q4              # free the disk space
```

Smaller models (about 3 GB) answer quickly on a laptop CPU; the larger ones
(17–22 GB) want a GPU with that much memory and answer better. Optional
tuning, applied at the next server start:

```
deza-vezi config set ctx-size 32768           # context window in tokens (default 16384)
deza-vezi config set flash-attn on            # auto | on | off (default auto)
deza-vezi config set kv-cache-type q8_0       # f16 (default) | q8_0 | q4_0 — smaller caches fit longer contexts
```

### Decisions (a second, smaller model)

A decision model answers typed questions about a given state — a number, a
score with a legend, or a choice with probabilities — for Zolt's workflows. It
runs in its own `llama-server`, beside the chat model.

```
deza-vezi model download d1-3b-q4
deza-vezi config set decision-model d1-3b-q4
deza-vezi decide request.json                 # {"state": …, "questions": {…}}; `-` reads stdin
deza-vezi decide request.json --json          # the whole result Zolt would receive
```

Without a GPU prefer the smallest decision model; with one, the larger is more
accurate and still fast. When the GPU has no room left, the decision model
runs on the CPU and `decide` says so.

### The engine

`llama-server` and its `llama-libs` directory ship beside `deza-vezi`. To use
another build, point at it:

```
deza-vezi config set llama-server /opt/llama.cpp/build/bin/llama-server
deza-vezi config set llama-libs /opt/llama.cpp/build/bin
```

or set `DEZA_VEZI_LLAMA_SERVER` and `DEZA_VEZI_LLAMA_LIBS` in the node's
environment (they win over the settings).

### Expose it as an agent in Zolt

```
deza-vezi agent create --inference --name "Local Qwen"
deza-vezi agent list
deza-vezi agent update --inference --thinking low
```

The agent is private to your account and pinned to this device.

### When it isn't serving

```
deza-vezi status                              # the inference line says why (not downloaded, no llama-server, …)
deza-vezi logs --inference -n 20
```
)md";

// Printed for the acp topic and third in the whole manual. It covers the agent lifecycle (catalog,
// install, check, edit, update, chat, ps, clean, disable, rm), then the three tool-permission
// modes with deny as the default, and the 1 to 32 range of --parallelism, which the reader relies
// on as the real bound. The family title is a "##" heading and its parts are "###", as in the
// other sections, so the joined manual keeps one outline.
inline constexpr std::string_view kAcp = R"md(## Family 2 — ACP agents (coding agents hosted here)

Coding agents that speak the Agent Client Protocol (Claude Code, Codex CLI,
Qwen Code, goose, …) run here as child processes in a project directory, one session
per Zolt conversation. Use them when the work belongs on this machine: its
checkout, its toolchain, its credentials.

### Configure it

```
deza-vezi acp catalog                         # agents this node knows how to run (● = configured)
deza-vezi acp install claude                  # pins the adapter version, then checks that it starts
deza-vezi acp install codex --id codex-web --cwd ~/src/web
deza-vezi acp check claude
deza-vezi acp list
deza-vezi acp on                              # (off stops serving agents, keeps the settings)
deza-vezi acp add --id my-agent --name "My agent" --command my-agent --arg --acp
deza-vezi acp edit my-agent --cwd ~/src/other --parallelism 4
deza-vezi acp update claude                   # move to the adapter version the registry serves
deza-vezi acp chat claude "What does this repository do?"
deza-vezi acp options claude                  # the session options the agent offers
deza-vezi acp ps                              # agent processes on this machine and who started them
deza-vezi acp clean                           # stop processes a stopped node left behind
deza-vezi acp disable my-agent
deza-vezi acp rm my-agent
```

### Permissions — read this before enabling one

An agent runs with your own user's rights and is not sandboxed. What it may do
when it asks to use a tool (edit a file, run a command) is set per agent:

- deny (the default): every request is refused; the agent reads and answers but
  cannot act on this machine (`deza-vezi acp edit ID --deny-tools` goes back to it);
- allow (`--allow-tools`): every request is approved;
- ask (`--ask-tools`): each request is put to the Zolt user, and refused when
  nobody answers in time.

`--cwd` sets the working directory, the project the agent operates on.
`--parallelism` (1 to 32) bounds how many conversations one agent serves at once.

### When it isn't serving

```
deza-vezi acp check ID
deza-vezi acp list
deza-vezi status
deza-vezi logs --acp -n 20
```
)md";

// Printed for the transcription topic and fourth in the whole manual. It names the two shared
// libraries the speech engine needs, then the setup commands, a table of model ids that the reader
// passes to model download and config set, job commands, checkpointing and the provider key. Each
// table row must keep one cell per column for Markdown to render it; each id listed has to be one
// the program has.
inline constexpr std::string_view kTranscription = R"md(## Family 3 — Transcription (offline speech-to-text)

Audio is transcribed on this machine as a queue of jobs, one at a time, with
optional speaker labels; nothing leaves the machine but the result. It needs a
build that carries the speech engine (`libsherpa-onnx-c-api.so` and
`libonnxruntime.so` beside the program); without it the other capabilities
still run and `deza-vezi status` says what is missing.

### Configure it

```
deza-vezi model list                          # the Transcription section
deza-vezi model download parakeet-tdt-0.6b-v3 # also fetches silero_vad.onnx, shared by all models
deza-vezi config set transcribe-model parakeet-tdt-0.6b-v3
deza-vezi model download nemotron-diarization # speaker labels (optional)
deza-vezi transcribe on
```

| Model | Notes |
|---|---|
| `parakeet-tdt-0.6b-v3` | multilingual (25 European languages), detects the language; a good default |
| `parakeet-tdt-0.6b-v3-fp32` | the same, not quantized, for an NVIDIA GPU |
| `canary-180m-flash` | English, Spanish, German, French; small; needs the language |
| `cohere-transcribe-03-2026` | 14 languages; needs the language |
| `nemotron-3.5-streaming-0.6b` | 40 locales; needs the language |
| `nemotron-3.5-streaming-0.6b-fp32` | the same, not quantized, for an NVIDIA GPU |
| `speaker-diarization` | speaker labels for any number of speakers |
| `nemotron-diarization` | speaker labels for up to 8 speakers, more accurate |

For audio that is not English, give the language (`--language` for the
benchmark, the request's language from Zolt) rather than trusting detection.

### Run jobs

```
deza-vezi transcribe submit meeting.m4a --wait           # queue, wait, print the text
deza-vezi transcribe submit meeting.m4a --wait --json    # the verbose JSON result
deza-vezi transcribe submit call.wav --diarize           # speaker labels
deza-vezi transcribe submit call.wav --speakers 3        # labels for a known number of speakers
deza-vezi transcribe jobs
deza-vezi transcribe status JOB_ID --json
deza-vezi transcribe bench ./samples --models parakeet-tdt-0.6b-v3,canary-180m-flash --provider cpu
```

A running node works through the queue; each job keeps a checkpoint after
every chunk, so a stopped node resumes where it left off. The benchmark reads
pairs of recordings and reference texts from a folder and reports error rates
and speed. `transcribe_provider` in `config.toml` (`cpu`, `cuda`, `coreml`)
pins the execution provider; unset, the node chooses.

### Expose it as an agent in Zolt

```
deza-vezi agent create --transcription --name "Local transcription" --language fr
```

### When it isn't serving

```
deza-vezi status
deza-vezi transcribe jobs
deza-vezi logs --transcribe -n 20
```
)md";

// Printed for the tools topic and last in the whole manual, so its trimmed end is followed by the
// closing blank line text appends. It covers adding, switching and removing MCP servers run over
// stdio, the rule for when tools are advertised, and 1Password aliases resolved through op, with
// field and site limits. The repeating --arg and --env options are shown one value each, matching
// how the sentence below the block describes them.
inline constexpr std::string_view kTools = R"md(## Family 4 — Tools (local MCP servers, and the secrets they use)

Local MCP servers run here over stdio, and their tools are offered to your
Zolt agents. Their command lines are written only on this machine: the service
can call the tools it is shown, never start a program of its choosing.

### Configure it

```
deza-vezi mcp add --id files --name Files --command npx --arg -y --arg @modelcontextprotocol/server-filesystem --arg /srv/shared
deza-vezi mcp add --id gh --name GitHub --command github-mcp --env GITHUB_TOKEN=… --disabled
deza-vezi mcp list
deza-vezi mcp enable gh
deza-vezi mcp disable gh
deza-vezi mcp rm gh
deza-vezi tools on                            # (off stops every server and advertises no tools)
```

`--arg` and `--env` repeat, one value each. Tools are advertised while the
switch is on and at least one server is enabled (or a secret alias exists).

### Secrets a tool may use

A tool never sees a password. You curate aliases that point into 1Password;
an agent passes a secret reference in a tool's arguments, the node resolves it
locally through the `op` program just before the call, and removes the value
from the result before it leaves the machine.

```
deza-vezi secrets status
deza-vezi secrets add --alias github --locator "op://Work/GitHub" --fields username,password --url https://github.com
deza-vezi secrets list
deza-vezi secrets allow-http github --policy policy.json
deza-vezi secrets rm github
```

Only the listed fields can be read (everything else is denied by default), and
an alias with a URL is used only on that site.

### When it isn't serving

```
deza-vezi status
deza-vezi logs --tools -n 20
```
)md";

}  // namespace deza_vezi::skills::manual
