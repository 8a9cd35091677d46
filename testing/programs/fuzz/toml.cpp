// libFuzzer target for the TOML document: any input either fails to parse
// with a report, or parses, renders back byte for byte, and survives edits
// that must leave a valid document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "toml/document.hpp"

namespace toml = reda_vovu_zira::toml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  toml::ParseError err;
  auto doc = toml::Document::parse(text, &err);
  if (!doc) {
    if (err.report.rfind("TOML parse error at line ", 0) != 0) __builtin_trap();
    return 0;
  }
  if (doc->render() != text) __builtin_trap();
  toml::Document copy = *doc;
  if (copy.render() != text) __builtin_trap();
  // Edits either fail and change nothing, or leave a document that parses.
  toml::Value entry = toml::Value::table();
  entry.set("id", "fuzz");
  entry.set("tags", toml::Value::array({toml::Value("a\"b"), toml::Value(1)}));
  for (const auto& m : doc->root().members()) {
    toml::Document d = *doc;
    std::string before = d.render();
    auto st = d.set({}, m.key, toml::Value("x"));
    if (!st.ok() && d.render() != before) __builtin_trap();
    if (st.ok() && !toml::Document::parse(d.render()).ok()) __builtin_trap();
    auto removed = d.remove({}, m.key);
    if (removed.ok() && d.get({}, m.key)) __builtin_trap();
    auto app = d.append_table({}, m.key, entry);
    if (app.ok() && !toml::Document::parse(d.render()).ok()) __builtin_trap();
  }
  return 0;
}
