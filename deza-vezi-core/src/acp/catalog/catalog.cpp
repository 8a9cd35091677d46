/*
 * Holds the built-in table of agent rows and the operations over it. The table is built once, on
 * the first call to entries(), and get() walks it in order. Each Entry turns itself into command
 * arguments, a configured agent record or a JSON listing. Network work goes through a Lookup:
 * current_version prefers the ACP registry's version for the row's registry id and otherwise asks
 * npm or PyPI directly, and install pins a row to that version or configures it unpinned with a
 * warning. drift and unlisted compare the table against one fetch of the registry, and pinnable
 * checks a version before it is placed after a package name.
 */
#include "acp/catalog/catalog.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "version.hpp"

namespace reda_vovu_zira::acp::catalog {

namespace {

using json::Json;
using K = InstallKind;

// Builds an Entry positionally, so the parameter order must follow the field order of Entry.
// registry_id has no default, so every row states it; deviation defaults to none, which drift
// reads as the row following the registry's distribution.
Entry row(K kind, std::string package, std::string id, std::string name, std::vector<std::string> args,
          std::string docs, std::string note, std::optional<std::string> registry_id,
          std::optional<std::string> deviation = std::nullopt) {
  return Entry{kind,           std::move(package), std::move(id),          std::move(name),     std::move(args),
               std::move(docs), std::move(note),   std::move(registry_id), std::move(deviation)};
}

// Plain concatenation: scoped names keep their '@' and '/' unescaped in the page path.
std::string npm_page(std::string_view package) { return "https://www.npmjs.com/package/" + std::string(package); }

// Rows are pushed in listing order, which entries(), get(), drift() and node_need all keep. get()
// returns the first match, so a repeated id would hide the later row.
std::vector<Entry> make_table() {
  std::vector<Entry> t;
  // Matches the 28 rows pushed below, so the vector does not reallocate while it fills.
  t.reserve(28);
  // Empty args means the package is launched bare: command_args yields just "-y" and the package,
  // or the versioned package when pinned.
  t.push_back(row(K::npx, "@agentclientprotocol/claude-agent-acp", "claude", "Claude Code", {},
                  npm_page("@agentclientprotocol/claude-agent-acp"),
                  "Claude Code has no native ACP mode; this is the ACP project's adapter. It reuses the login your "
                  "Claude Code CLI already holds.",
                  "claude-acp"));
  t.push_back(row(K::npx, "@agentclientprotocol/codex-acp", "codex", "Codex CLI", {},
                  npm_page("@agentclientprotocol/codex-acp"),
                  "Codex speaks its own app-server protocol, so this is the ACP project's adapter. Authenticates with "
                  "your API key or ChatGPT login.",
                  "codex-acp"));
  t.push_back(row(K::npx, "@qwen-code/qwen-code", "qwen", "Qwen Code", {"--acp", "--experimental-skills"},
                  npm_page("@qwen-code/qwen-code"),
                  "A Gemini CLI fork with a native ACP mode, so there is no adapter in between.", "qwen-code"));
  t.push_back(row(K::npx, "@github/copilot", "copilot", "GitHub Copilot", {"--acp"},
                  "https://docs.github.com/en/copilot/how-tos/use-copilot-agents/use-copilot-cli",
                  "Needs an active Copilot subscription on the account its CLI is signed in with.",
                  "github-copilot-cli"));
  t.push_back(row(K::npx, "@augmentcode/auggie", "auggie", "Auggie CLI", {"--acp"},
                  "https://docs.augmentcode.com/cli/overview",
                  "Augment Code's CLI. Sign in with `auggie` once before serving it.", "auggie"));
  t.push_back(row(K::npx, "@qoder-ai/qodercli", "qoder", "Qoder CLI", {"--acp"}, npm_page("@qoder-ai/qodercli"),
                  "Qoder's coding CLI. Sign in with `qodercli` once before serving it.", "qoder"));
  // A row with a deviation is still checked by drift for presence in the registry, but drift skips
  // its package-name and argument comparison.
  t.push_back(row(K::npx, "opencode-ai", "opencode", "OpenCode", {"acp"}, "https://opencode.ai/docs/acp/",
                  "Brings its own provider configuration — set that up with `opencode` first.", "opencode",
                  "the registry ships release binaries; npm's opencode-ai is the same CLI and needs no archive "
                  "download"));
  // With no registry id, drift and unlisted never match this row, and current_version goes
  // straight to the package registry.
  t.push_back(row(K::npx, "openclaw", "openclaw", "OpenClaw", {"acp"}, npm_page("openclaw"),
                  "A bridge, not a local agent: it forwards prompts to an OpenClaw Gateway over its own WebSocket, "
                  "which has to be reachable and configured.",
                  std::nullopt));
  // Manual rows hold the program itself in package: command() returns it, command_args leaves it
  // out, install never pins it and node_need never matches it.
  t.push_back(row(K::manual, "kimi", "kimi", "Kimi CLI", {"acp"}, "https://github.com/MoonshotAI/kimi-cli",
                  "Moonshot's CLI, installed by its own script. It has to be signed in on this machine already — a "
                  "node cannot run an interactive login.",
                  "kimi",
                  "the registry ships release binaries; we run the one the user installed, which is the only copy "
                  "holding their login. PyPI's `kimi-cli` is the superseded line and reads `~/.kimi` while the "
                  "current CLI writes `~/.kimi-code`, so a fetched copy answers `session/new` with 'Authentication "
                  "required' however logged in you are"));
  t.push_back(row(K::manual, "kiro-cli", "kiro", "Kiro CLI", {"acp"}, "https://kiro.dev/docs/cli/",
                  "Install the Kiro CLI from its maker first; this entry runs the `kiro-cli` it puts on your PATH "
                  "(commonly ~/.local/bin).",
                  std::nullopt));
  t.push_back(row(K::manual, "hermes", "hermes", "Hermes Agent", {"acp"},
                  "https://github.com/NousResearch/hermes-agent",
                  "A Python package rather than an npm one: install it with the Hermes quickstart (Windows needs "
                  "WSL2).",
                  std::nullopt));
  t.push_back(row(K::manual, "cline", "cline", "Cline", {"--acp"}, "https://docs.cline.bot/cline-cli/overview",
                  "Install it globally first — `npm install -g cline` — then sign in with `cline`.", "cline",
                  "the registry runs it through npx, which cannot here: its postinstall fetches the real binary "
                  "behind `|| true`, so an ephemeral install leaves a launcher with nothing to launch and dies at "
                  "startup with `sh: cline: command not found`"));
  t.push_back(row(K::npx, "@kilocode/cli", "kilo", "Kilo", {"acp"}, npm_page("@kilocode/cli"),
                  "Open source. Brings its own provider configuration — set it up with `kilo` first.", "kilo"));
  // Several arguments are appended in this order after the package, and drift compares them to the
  // registry's list element by element.
  t.push_back(row(K::npx, "droid", "droid", "Factory Droid", {"exec", "--output-format", "acp-daemon"},
                  "https://docs.factory.ai/cli/getting-started/overview",
                  "Factory's CLI, driven through its `exec` subcommand: ACP is one of that subcommand's output "
                  "formats rather than a flag.",
                  "factory-droid"));
  t.push_back(row(K::npx, "@xai-official/grok", "grok", "Grok Build", {"agent", "stdio"},
                  npm_page("@xai-official/grok"), "xAI's CLI. Needs an xAI API key or a signed-in account.",
                  "grok-build"));
  t.push_back(row(K::npx, "@tencent-ai/codebuddy-code", "codebuddy", "CodeBuddy Code", {"--acp"},
                  npm_page("@tencent-ai/codebuddy-code"),
                  "Tencent Cloud's coding tool. Sign in with `codebuddy` once before serving it.", "codebuddy-code"));
  t.push_back(row(K::npx, "dirac-cli", "dirac", "Dirac", {"--acp"}, npm_page("dirac-cli"),
                  "Dirac's coding CLI. Sign in with `dirac` once before serving it.", "dirac"));
  t.push_back(row(K::npx, "dimcode", "dimcode", "DimCode", {"acp"}, npm_page("dimcode"),
                  "Brings its own model configuration — set it up with `dimcode` first.", "dimcode"));
  t.push_back(row(K::npx, "@compass-ai/nova", "nova", "Nova", {"acp"}, npm_page("@compass-ai/nova"),
                  "Compass AI's agent. Needs an account with them.", "nova"));
  t.push_back(row(K::npx, "glm-acp-agent", "glm", "GLM Agent", {}, npm_page("glm-acp-agent"),
                  "A community adapter (not Zhipu's own) onto the GLM coding models. Needs a GLM Coding Plan key in "
                  "its environment.",
                  "glm-acp-agent"));
  t.push_back(row(K::npx, "deepagents-acp", "deepagents", "DeepAgents", {}, npm_page("deepagents-acp"),
                  "LangChain's agent. General purpose rather than coding-specific; needs a provider key.",
                  "deepagents"));
  t.push_back(row(K::npx, "pi-acp", "pi", "pi", {}, npm_page("pi-acp"),
                  "A community adapter onto the pi coding agent, which has to be configured separately.", "pi-acp"));
  t.push_back(row(K::npx, "@smbcloud/sigit", "sigit", "siGit Code", {}, npm_page("@smbcloud/sigit"),
                  "Local-first: it can run entirely on this machine with on-device inference, so it may need a model "
                  "pulled before it answers.",
                  "sigit"));
  t.push_back(row(K::npx, "@autohandai/autohand-acp", "autohand", "Autohand Code", {},
                  npm_page("@autohandai/autohand-acp"), "Autohand's coding agent. Needs an Autohand account.",
                  "autohand"));
  t.push_back(row(K::npx, "agoragentic-mcp", "agoragentic", "Agoragentic", {"--acp"}, npm_page("agoragentic-mcp"),
                  "Not a coding agent: a relay onto a hosted agent marketplace, billed per call in USDC.",
                  "agoragentic-acp"));
  // The uvx row: when the registry gives no version, package_version reads it from PyPI's JSON
  // under "info".
  t.push_back(row(K::uvx, "fast-agent-acp", "fast-agent", "fast-agent", {"-x"},
                  "https://pypi.org/project/fast-agent-acp/",
                  "A launcher around fast-agent-mcp. On PyPI, so it needs `uv` on this machine, plus your own "
                  "provider key.",
                  "fast-agent"));
  // Here package and id differ: get() matches on id, while node_need and pin_of scan arguments by
  // package.
  t.push_back(row(K::manual, "agent", "cursor", "Cursor", {"acp"}, "https://cursor.com/docs/cli/overview",
                  "Install Cursor's CLI yourself, then `agent login`. The command is the bare `agent`, so another "
                  "`agent` on your PATH would start the wrong program.",
                  "cursor",
                  "the registry ships release binaries under a different name inside the archive; Cursor documents "
                  "the bare `agent` on the PATH (commonly ~/.local/bin/agent), installed by its own installer"));
  t.push_back(row(K::manual, "goose", "goose", "goose", {"acp"}, "https://block.github.io/goose/docs/",
                  "Block's open-source agent. Install it yourself (commonly ~/.local/bin) and configure a provider "
                  "with `goose configure`.",
                  "goose", "the registry ships release binaries; goose documents `goose acp` from its own installer"));
  return t;
}

// Returned by left_out, which also makes unlisted skip this id rather than report it as missing
// from the table.
constexpr std::string_view kMinionReason =
    "0.1.44 dies at import — `cannot import name 'AuthMethod' from 'acp.schema'` — because its dependency on the "
    "ACP Python SDK is not pinned tightly enough. Re-add once it starts";

// Same role as kMinionReason, for the other id left_out knows.
constexpr std::string_view kGeminiReason =
    "retired on 2026-06-18, when its vendor stopped serving several kinds of account through the Gemini CLI. The "
    "command-line tool that succeeds it has no ACP mode: it takes no `--acp` flag, has no `acp` subcommand, the "
    "request for one is still unanswered, and no npm package name reaches it. Community bridges exist that wrap the "
    "successor in a pseudo-terminal and speak ACP on its behalf; they are not listed here, because they are other "
    "parties' code, they are absent from the ACP registry, and driving the tool that way puts the account at risk "
    "under its terms of service. If your licence still serves the old CLI you can add it yourself with the "
    "agent-adding command: id `gemini`, command `npx`, arguments `-y`, the vendor's gemini-cli npm package and "
    "`--acp`. The entry comes back once the successor speaks ACP itself, with nothing in between that the vendor "
    "does not ship. Until then a node cannot offer it from this catalog without either depending on a retired "
    "program or running a third-party wrapper it cannot vouch for";

// The version a package registry answers: the top-level "version" (npm) or
// "info"."version" (PyPI).
Result<std::string> package_version(const Entry& e, const Lookup& lookup) {
  // npm is asked for {base}/{package}/latest and the version is read at the top level; PyPI is
  // asked for {base}/pypi/{package}/json and the version is read under "info". Example: npm base
  // "b//" and package "x" give "b/x/latest".
  http::Request req;
  if (e.kind == K::npx) {
    // Trailing slashes are removed so a base written with or without '/' yields exactly one
    // separator.
    std::string_view base = lookup.npm_base;
    while (base.ends_with('/')) base.remove_suffix(1);
    req.url = fmt::format("{}/{}/latest", base, e.package);
  } else if (e.kind == K::uvx) {
    std::string_view base = lookup.pypi_base;
    while (base.ends_with('/')) base.remove_suffix(1);
    req.url = fmt::format("{}/pypi/{}/json", base, e.package);
  } else {
    // A manual row's package is a program name, not a registry name, so there is nothing to ask.
    return fail("'{}' has no registry", e.package);
  }
  req.headers.emplace_back("Accept", "application/json");
  // A transport failure propagates as its own error; the lookup's limits bound the wait and the
  // body size.
  DV_TRY_ASSIGN(auto resp, http::send(req, lookup.limits));
  // Any status outside 200–299 fails with the status in the message.
  if (resp.status < 200 || resp.status > 299) return fail("registry answered {}", resp.status);
  auto doc = json::parse(resp.body);
  if (!doc) return fail("decode registry answer: {}", doc.error());
  // v is moved from the root to the object that should hold "version": the root for npm,
  // root["info"] for PyPI.
  const Json* v = &*doc;
  if (e.kind == K::uvx) {
    // Checked first, so a PyPI body without "info" fails with the same message as a missing
    // version.
    if (!v->is_object() || !v->contains("info")) return fail("the registry answer carried no version");
    v = &(*v)["info"];
  }
  if (!v->is_object()) return fail("the registry answer carried no version");
  auto it = v->find("version");
  // Only a JSON string is accepted; a number such as 1 fails here. Its form is judged later by
  // pinnable.
  if (it == v->end() || !it->is_string()) return fail("the registry answer carried no version");
  return it->get<std::string>();
}

// True only for a non-empty run of ASCII digits; no sign, space or other character.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// A number without leading zeros: "0" and "10" pass, "01" and "" fail.
bool numeric_part(std::string_view s) { return digits(s) && (s.size() == 1 || s[0] != '0'); }
// ASCII letters, digits and '-' only; '_' and '.' are rejected here ('.' is split off by the
// caller).
bool ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones of a
// pre-release without leading zeros.
bool identifiers(std::string_view s, bool prerelease) {
  // An empty tail is invalid, as in "1.0.0-" or "1.0.0+".
  if (s.empty()) return false;
  // Each pass takes the text up to the next dot. "a..b" yields an empty middle part and fails; a
  // trailing dot leaves an empty last part and fails too.
  for (;;) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), ident_char)) return false;
    // Leading zeros are refused only in pre-release numbers: build "001" passes, pre-release "01"
    // fails, and "0a" is not all digits so it passes.
    if (prerelease && digits(part) && !numeric_part(part)) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// Renders a list for drift messages as ["a", "b"], escaping '"' and '\' so lists that differ only
// in those characters still read differently; an empty list gives [].
std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : v[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

// npx is returned after the switch, so every path returns a value; a value outside the enum also
// reads as "npx".
std::string_view kind_text(InstallKind kind) {
  switch (kind) {
    case K::uvx: return "uvx";
    case K::manual: return "manual";
    case K::npx: break;
  }
  return "npx";
}

// The registry is read lazily, at each call of the lambda, while the npm and PyPI bases are taken
// now, so later changes to registry::bases() do not reach this Lookup.
Lookup default_lookup() {
  auto b = registry::bases();
  return Lookup{[] { return registry::fetch(); }, std::move(b.npm), std::move(b.pypi), http::Limits{}};
}

// Function-local static: built once, with thread-safe initialization, and alive for the rest of
// the process, so the span and pointers into it stay valid.
std::span<const Entry> entries() {
  static const std::vector<Entry> table = make_table();
  return table;
}

// Linear, exact, case-sensitive match on id; nullptr when no row has it. The pointer refers into
// the static table.
const Entry* get(std::string_view id) {
  for (const Entry& e : entries())
    if (e.id == id) return &e;
  return nullptr;
}

std::vector<std::string> Entry::command_args(const std::optional<std::string>& version) const {
  std::vector<std::string> out;
  if (kind == K::npx) out.emplace_back("-y");
  // '@' joins the version for uvx as well as for npx.
  if (kind != K::manual) out.push_back(version ? fmt::format("{}@{}", package, *version) : package);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::string Entry::command() const { return kind == K::manual ? package : std::string(kind_text(kind)); }

// Only the identity and the command line come from the row; cwd, permission, parallelism and
// enabled come from the caller, and the permission is stored by its name.
types::AcpAgentConfig Entry::to_config(const std::optional<std::string>& version, const InstallOptions& options) const {
  types::AcpAgentConfig c;
  c.id = id;
  c.name = name;
  c.command = command();
  c.args = command_args(version);
  c.cwd = options.cwd;
  c.permission = std::string(options.permission.name());
  c.parallelism = options.parallelism;
  c.enabled = options.enabled;
  return c;
}

// Lists the unpinned command line, since no version is resolved for a listing.
Json Entry::describe(const std::vector<registry::Agent>* agents) const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["install"] = kind_text(kind);
  out["command"] = command();
  out["args"] = command_args(std::nullopt);
  out["docs"] = docs;
  out["note"] = note;
  if (kind != K::manual) out["package"] = package;
  // Registry fields are added only when a list is given, the row has a registry id and that id is
  // found; a missing description or icon is left out, not set to null.
  if (agents && registry_id) {
    if (const registry::Agent* a = registry::find(*agents, *registry_id)) {
      if (a->description) out["description"] = *a->description;
      if (a->icon) out["icon"] = *a->icon;
    }
  }
  return out;
}

// A failed registry read, an absent agent or an agent without a version all fall back silently to
// the package registry, so only the fallback's error reaches the caller.
Result<std::string> Entry::current_version(const Lookup& lookup) const {
  std::optional<std::string> candidate;
  if (registry_id && lookup.registry) {
    if (auto agents = lookup.registry(); agents.ok())
      if (const registry::Agent* a = registry::find(*agents, *registry_id); a && a->version) candidate = a->version;
  }
  if (!candidate) {
    DV_TRY_ASSIGN(auto v, package_version(*this, lookup));
    candidate = std::move(v);
  }
  // No second source is tried: a registry version such as "latest" fails here even when the
  // package registry would have answered with a pinnable one.
  if (!pinnable(*candidate))
    return fail(
        "the registry served '{}' as a version, which this build will not pin: only a plain release number lands "
        "after a package name",
        *candidate);
  return std::move(*candidate);
}

// An unknown id is the only failure. A failed or refused version lookup leads to an unpinned
// record with r.warning set, so the caller has to surface the warning.
Result<Resolved> install(std::string_view id, const InstallOptions& options, const Lookup& lookup) {
  const Entry* e = get(id);
  if (!e) return fail("no agent '{}' in the catalog", id);
  Resolved r;
  std::optional<std::string> version;
  if (e->kind != K::manual && options.pin) {
    auto v = e->current_version(lookup);
    if (v) {
      version = std::move(v).value();
    } else {
      r.warning = fmt::format(
          "could not reach the registry to pin '{}' ({}) — configured unpinned, so a restart may pick up a newer "
          "adapter",
          e->package, v.error());
    }
  }
  r.config = e->to_config(version, options);
  return r;
}

// Fails only if the registry cannot be read. For each row with a registry id the checks run in
// order and stop at the first finding: absent from the registry; then, except for deviating or
// manual rows, no package for this install kind, a different package name, or different arguments.
Result<std::vector<Drift>> drift(const Lookup& lookup) {
  DV_TRY_ASSIGN(auto agents, lookup.registry());
  std::vector<Drift> out;
  for (const Entry& e : entries()) {
    if (!e.registry_id) continue;
    const registry::Agent* a = registry::find(agents, *e.registry_id);
    if (!a) {
      out.push_back({e.id, fmt::format("'{}' is no longer in the ACP registry", *e.registry_id)});
      continue;
    }
    if (e.deviation || e.kind == K::manual) continue;
    const std::string_view kind = kind_text(e.kind);
    auto name = a->package_name(kind);
    if (!name) {
      out.push_back({e.id, fmt::format("the registry no longer distributes it through {}", kind)});
      continue;
    }
    if (*name != e.package) {
      out.push_back({e.id, fmt::format("we run '{}', the registry says '{}'", e.package, *name)});
      continue;
    }
    // A registry agent without an argument list compares as empty, so a row with empty args
    // matches it.
    auto theirs = a->args(kind).value_or(std::vector<std::string>{});
    // Vector equality, so the same arguments in another order count as drift.
    if (theirs != e.args)
      out.push_back({e.id, fmt::format("we pass {}, the registry says {}", debug_list(e.args), debug_list(theirs))});
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> unlisted(const Lookup& lookup) {
  DV_TRY_ASSIGN(auto agents, lookup.registry());
  std::vector<std::pair<std::string, std::string>> out;
  // Walks the registry's agents in document order, so the result follows that order.
  for (const registry::Agent& a : agents) {
    // An id the document repeats is one agent: its first entry, the one every
    // other reading of the registry finds.
    if (registry::find(agents, a.id) != &a) continue;
    // Each agent is checked against every row's registry id, whatever the row's install kind.
    const bool listed = std::any_of(entries().begin(), entries().end(),
                                    [&](const Entry& e) { return e.registry_id && *e.registry_id == a.id; });
    if (listed || left_out(a.id)) continue;
    // Only agents the registry distributes through npx or uvx are reported.
    if (!a.package_name("npx") && !a.package_name("uvx")) continue;
    out.emplace_back(a.id, a.name);
  }
  return out;
}

std::optional<std::string_view> left_out(std::string_view id) {
  if (id == "gemini") return kGeminiReason;
  if (id == "minion-code") return kMinionReason;
  return std::nullopt;
}

// For each argument, the first non-manual row whose package it names, bare or followed by '@' or
// '==', decides; "pkgx" against "pkg" is passed over as another package. Only one row id yields a
// need, with Node major 22.
std::optional<std::pair<std::string, unsigned>> node_need(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    for (const Entry& e : entries()) {
      if (e.kind == K::manual) continue;
      std::string_view a = arg;
      if (!a.starts_with(e.package)) continue;
      std::string_view rest = a.substr(e.package.size());
      // Text after the package must start a version, else the argument names a different package.
      if (!rest.empty() && !rest.starts_with('@') && !rest.starts_with("==")) continue;
      if (e.id == "claude") return std::pair{e.package, 22u};
      // Ends the row scan for this argument only; later arguments are still checked.
      break;
    }
  }
  return std::nullopt;
}

// Splits from the right: the build after the first '+', then the pre-release after the first '-'
// of what remains, then exactly three dot-separated numbers. Example: "1.2.3-rc.1+b5" gives build
// "b5", pre-release "rc.1" and core "1.2.3".
bool pinnable(std::string_view v) {
  std::string_view core = v;
  std::string_view build, pre;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!identifiers(build, false)) return false;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (!identifiers(pre, true)) return false;
  }
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    // The first two parts must be followed by a dot, the third by none.
    if ((i < 2) == (dot == std::string_view::npos)) return false;
    if (!numeric_part(core.substr(0, dot))) return false;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  // Passing the checks above is not enough: version::is_plain must also accept the whole text.
  return version::is_plain(v);
}

}  // namespace reda_vovu_zira::acp::catalog
