/*
 * Reads, checks and writes the protected browser settings, and builds the driver's launch.
 * read_toml and from_json accept only the three known keys and require playwright_module. validate
 * bounds the module path and the certificate pins, and to_toml and to_json write the settings back
 * out. command validates the settings, serialises them as the driver's last argument and pairs the
 * node process with a fresh private pipe.
 */
#include "mcp/protected_browser.hpp"

#include <array>

#include "mcp/read.hpp"
#include "proc/env.hpp"
#include "proc/path.hpp"

namespace reda_vovu_zira::mcp::protected_browser {

namespace {

constexpr std::size_t kMaxModulePath = 4096;
constexpr std::size_t kMaxPins = 8;

// Standard base64 alphabet: A-Z give 0-25, a-z 26-51, 0-9 52-61, '+' 62 and '/' 63; any other
// character, including '=', '-' and '_', gives -1.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Canonical standard base64 of exactly 32 bytes: 43 digits and one "=", the
// last digit carrying two zero bits.
bool valid_pin(std::string_view pin) {
  if (pin.size() != 44 || pin[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i)
    if (base64_digit(pin[i]) < 0) return false;
  // 32 bytes are 256 bits and 43 digits carry 258, so the last digit's two low bits must be zero:
  // 'A' (0) and 'E' (4) pass, while 'B' (1) fails.
  return (base64_digit(pin[42]) & 0x3) == 0;
}

constexpr std::string_view kKeysMessage = "expected one of `playwright_module`, `headless`, `certificate_spki`";

}  // namespace

Status ProtectedBrowserConfig::validate() const {
  // The module path must be absolute and at most kMaxModulePath bytes long; every failure in
  // validate returns the same kInvalid text.
  if (playwright_module.size() > kMaxModulePath) return fail(std::string(kInvalid));
  if (playwright_module.empty() || playwright_module.front() != '/') return fail(std::string(kInvalid));
  // At most kMaxPins pins are allowed, and an empty list passes.
  if (certificate_spki.size() > kMaxPins) return fail(std::string(kInvalid));
  for (const std::string& pin : certificate_spki)
    if (!valid_pin(pin)) return fail(std::string(kInvalid));
  return {};
}

Result<ProtectedBrowserConfig> read_toml(const toml::Value& value, const Report& report) {
  read::TomlReader r(report);
  if (!value.is_table()) return r.wrong_type(value, "struct ProtectedBrowserConfig");
  // Fields may come in any order; headless and certificate_spki keep their default values when
  // absent.
  ProtectedBrowserConfig out;
  bool have_module = false;
  for (const toml::Member& m : value.members()) {
    if (m.key == "playwright_module") {
      DV_TRY_ASSIGN(out.playwright_module, r.text(m.value));
      have_module = true;
    } else if (m.key == "headless") {
      DV_TRY_ASSIGN(out.headless, r.flag(m.value));
    } else if (m.key == "certificate_spki") {
      DV_TRY_ASSIGN(out.certificate_spki, r.texts(m.value));
    } else {
      // The first unknown key ends the read, with the error placed at that key.
      return r.at(m.key_span, fmt::format("unknown field `{}`, {}", m.key, kKeysMessage));
    }
  }
  if (!have_module) return r.at(value.span(), "missing field `playwright_module`");
  return out;
}

Result<ProtectedBrowserConfig> from_json(std::string_view text) {
  // Duplicate keys are refused at parse time, so a later key cannot silently replace an earlier
  // one.
  DV_TRY_ASSIGN(json::Json doc, json::parse(text, {.refuse_duplicate_keys = true}));
  if (!doc.is_object()) return fail("invalid type: {}, expected struct ProtectedBrowserConfig", read::describe(doc));
  ProtectedBrowserConfig out;
  bool have_module = false;
  for (const auto& [key, v] : doc.items()) {
    if (key == "playwright_module") {
      DV_TRY_ASSIGN(out.playwright_module, read::json_text(v));
      have_module = true;
    } else if (key == "headless") {
      DV_TRY_ASSIGN(out.headless, read::json_flag(v));
    } else if (key == "certificate_spki") {
      DV_TRY_ASSIGN(out.certificate_spki, read::json_texts(v));
    } else {
      return fail("unknown field `{}`, {}", key, kKeysMessage);
    }
  }
  if (!have_module) return fail("missing field `playwright_module`");
  return out;
}

Result<toml::Value> to_toml(const ProtectedBrowserConfig& config) {
  DV_TRY(config.validate());
  toml::Value table = toml::Value::table();
  table.set("playwright_module", toml::Value(config.playwright_module));
  table.set("headless", toml::Value(config.headless));
  std::vector<toml::Value> pins;
  pins.reserve(config.certificate_spki.size());
  for (const std::string& pin : config.certificate_spki) pins.emplace_back(pin);
  table.set("certificate_spki", toml::Value::array(std::move(pins)));
  return table;
}

Result<std::string> to_json(const ProtectedBrowserConfig& config) {
  json::Json doc = json::Json::object();
  doc["playwright_module"] = config.playwright_module;
  doc["headless"] = config.headless;
  doc["certificate_spki"] = config.certificate_spki;
  // The strict handler throws on invalid UTF-8 in the strings, and the catch below turns that into
  // an error; indent -1 gives compact output.
  try {
    return doc.dump(-1, ' ', false, json::Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return fail("invalid protected browser metadata");
  }
}

Result<DriverCommand> command(const ProtectedBrowserConfig& config) {
  DV_TRY(config.validate());
  DV_TRY_ASSIGN(std::string settings, to_json(config));
  // The settings travel as one argument after "--", so node hands them to the script instead of
  // reading them as options of its own.
  proc::Command cmd("node", {"-e", std::string(driver_script()), "--", std::move(settings)});
  auto pipe = proc::make_pipe();
  // The pipe's own error text is replaced by a fixed message.
  if (!pipe.ok()) return fail("could not create the private browser channel");
  proc::env::Env env = proc::env::for_child({}, proc::env::PathChoice::inherited);
  constexpr std::string_view kPrefix = "PLAYWRIGHT_MCP_";
  // Every inherited variable that starts with PLAYWRIGHT_MCP_ is removed, so none of them reaches
  // the driver.
  for (auto it = env.begin(); it != env.end();) {
    if (it->first.starts_with(kPrefix))
      it = env.erase(it);
    else
      ++it;
  }
  // These four names are also removed from the child's environment when present.
  for (std::string_view name : {"DEBUG", "PWDEBUG", "NODE_OPTIONS", "SSLKEYLOGFILE"}) {
    if (auto it = env.find(name); it != env.end()) env.erase(it);
  }
  cmd.env = std::move(env);
  // The caller receives the command together with both ends of the private pipe.
  return DriverCommand{std::move(cmd), std::move(pipe->read), std::move(pipe->write)};
}

}  // namespace reda_vovu_zira::mcp::protected_browser
