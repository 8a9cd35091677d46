/*
 * Checks and shapes the session inputs an agent is given. MCP server entries are only validated by
 * the decoders here, which stop at the first bad member with a reader-style message; valid entries
 * are passed on unchanged. Root lists are deduplicated by path components, the working directory
 * is kept first, and directories are checked to be absolute and to exist.
 */
#include "acp/session/helpers.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <system_error>

#include "acp/record/reader.hpp"

namespace reda_vovu_zira::acp::session {

namespace reader = record::reader;

namespace {

// Validates only; the value is not returned, so callers read it from the JSON afterwards.
Status text_member(const json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("missing field `{}`", key);
  if (!it->is_string()) return reader::invalid_type(*it, "a string");
  return {};
}

// A list of {"name", "value"} objects (environment variables, HTTP headers).
Status pairs_member(const json::Json& obj, std::string_view key, std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("missing field `{}`", key);
  if (!it->is_array()) return reader::invalid_type(*it, "a sequence");
  // Every element must be an object with string "name" and "value"; extra keys are not checked.
  for (const auto& e : *it) {
    if (!e.is_object()) return reader::invalid_type(e, what);
    DV_TRY(text_member(e, "name"));
    DV_TRY(text_member(e, "value"));
  }
  return {};
}

Status decode_server(const json::Json& v) {
  if (!v.is_object()) return reader::invalid_type(v, "internally tagged enum McpServer");
  auto type = v.find("type");
  // A string "type" of "http" or "sse" picks the HTTP shape. Any other "type" is an error, and
  // only an entry with no "type" at all is read as stdio.
  if (type != v.end() && type->is_string() && (*type == "http" || *type == "sse")) {
    DV_TRY(text_member(v, "name"));
    DV_TRY(text_member(v, "url"));
    return pairs_member(v, "headers", "struct HttpHeader");
  }
  if (type != v.end()) {
    // A non-string type such as 3 fails as "a string" before the unknown-variant text, which needs
    // a string to print.
    if (!type->is_string()) return reader::invalid_type(*type, "a string");
    return fail("unknown variant `{}`, expected one of `http`, `sse`, `stdio`", type->get<std::string>());
  }
  DV_TRY(text_member(v, "name"));
  DV_TRY(text_member(v, "command"));
  auto args = v.find("args");
  // "args" is required even when empty, and each element must be a string.
  if (args == v.end()) return fail("missing field `args`");
  if (!args->is_array()) return reader::invalid_type(*args, "a sequence");
  for (const auto& a : *args)
    if (!a.is_string()) return reader::invalid_type(a, "a string");
  return pairs_member(v, "env", "struct EnvVariable");
}

// Component-wise: "/a//b/" and "/a/b" name the same directory here.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Iterating "/a//b/" yields "/", "a", "b" and a trailing empty element; skipping the empty
  // elements makes it match "/a/b".
  auto ia = a.begin();
  auto ib = b.begin();
  for (;;) {
    while (ia != a.end() && ia->empty()) ++ia;
    while (ib != b.end() && ib->empty()) ++ib;
    // The paths are equal only when both run out together; a prefix such as "/a" against "/a/b" is
    // not equal.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace

Result<std::vector<json::Json>> mcp_servers(const std::vector<json::Json>& servers) {
  std::vector<json::Json> out;
  out.reserve(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // The index counts from 0 in the input order, e.g. a bad third entry gives "mcp server 2:
    // ...".
    if (auto ok = decode_server(servers[i]); !ok.ok()) return fail("mcp server {}: {}", i, ok.error());
    out.push_back(servers[i]);
  }
  return out;
}

void merge(json::Json& target, const json::Json& source) {
  if (!target.is_object() || !source.is_object()) return;
  // The merge is shallow: a nested object in `source` replaces the one in `target` whole.
  for (auto it = source.begin(); it != source.end(); ++it) target[it.key()] = it.value();
}

std::optional<json::Json> present(const json::Json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  return *it;
}

std::vector<std::filesystem::path> roots_of(const std::filesystem::path& cwd,
                                            const std::vector<std::filesystem::path>& additional) {
  // `cwd` is always first and is never dropped, even when an additional entry repeats it; repeats
  // among the additional entries are dropped as well.
  std::vector<std::filesystem::path> out{cwd};
  for (const auto& dir : additional) {
    bool seen = false;
    // This is a linear scan per entry, which is enough for short root lists.
    for (const auto& have : out) {
      if (same_components(have, dir)) {
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(dir);
  }
  return out;
}

Result<std::filesystem::path> directory(const std::filesystem::path& path, std::string_view label) {
  if (!path.is_absolute()) return fail("{} {} must be an absolute path", label, path.string());
  std::error_code ec;
  // The error_code form does not throw, so an unreadable path, a file or a dangling link all fail
  // here with "does not exist".
  if (!std::filesystem::is_directory(path, ec)) return fail("{} {} does not exist", label, path.string());
  return path;
}

}  // namespace reda_vovu_zira::acp::session
