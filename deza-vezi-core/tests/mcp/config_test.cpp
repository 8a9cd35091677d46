// The MCP server records: reading entries and their protected-browser tables
// from TOML (required keys, defaults, refused types and keys), the JSON form of
// the browser settings, writing them back, and the settings check.
#include "mcp/config.hpp"

#include <gtest/gtest.h>

#include "toml/document.hpp"
#include "toml/write.hpp"

namespace mcp_config_test {

namespace mcp = reda_vovu_zira::mcp;
namespace pb = reda_vovu_zira::mcp::protected_browser;
namespace toml = reda_vovu_zira::toml;

namespace {

// Parses the TOML text and passes the "mcp_servers" value to read_servers. A parse failure comes
// back prefixed with "parse: ", and a document without that key yields an empty list rather than
// an error, so each refusal checked below comes from read_servers itself.
reda_vovu_zira::Result<std::vector<mcp::McpServerConfig>> read_text(const std::string& text) {
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) return reda_vovu_zira::fail("parse: {}", doc.error());
  const toml::Value* v = doc->root().find("mcp_servers");
  if (!v) return std::vector<mcp::McpServerConfig>{};
  return mcp::read_servers(*v);
}

// `head`, then `n` copies of `fill`, then `tail`.
std::string text(std::string_view head, std::size_t n, char fill, std::string_view tail) {
  // Reserving head + n + tail up front lets the three appends run without reallocating. For
  // example, text("/", 4095, 'a', "") builds a 4096-byte path, the longest one the validate cases
  // accept.
  std::string out;
  out.reserve(head.size() + n + tail.size());
  out.append(head);
  out.append(n, fill);
  out.append(tail);
  return out;
}

// Serves as the accepted pin in the validate, JSON and TOML tests below.
const std::string kPin = text("", 43, 'A', "=");  // 32 zero bytes

}  // namespace

// Neither the cwd key nor the [mcp_servers.extra] subtable is a field of the record, yet the read
// succeeds. The unset optional members come back empty (args, env) or absent (protected_browser,
// tools, tags).
TEST(McpConfig, MinimalEntryTakesDefaultsAndUnknownKeysAreSkipped) {
  auto servers = read_text(
      "[[mcp_servers]]\nid = \"fs\"\nname = \"Files\"\ncommand = \"node\"\nenabled = true\n"
      "cwd = \"/tmp\"\n[mcp_servers.extra]\nx = 1\n");
  ASSERT_TRUE(servers.ok()) << servers.error();
  ASSERT_EQ(servers->size(), 1u);
  const auto& s = servers->front();
  EXPECT_EQ(s.id, "fs");
  EXPECT_EQ(s.name, "Files");
  EXPECT_EQ(s.command, "node");
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.args.empty());
  EXPECT_TRUE(s.env.empty());
  EXPECT_FALSE(s.protected_browser || s.tools || s.tags);
}

TEST(McpConfig, InlineAndTableFormsReadTheSame) {
  // Both texts describe the same two entries. One uses array-of-tables headers with dotted
  // subtables; the other uses one inline array of inline tables with a trailing comma. Equality of
  // the whole vectors shows the result does not depend on which TOML form was used.
  auto tables = read_text(
      "[[mcp_servers]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\nargs = [\"1\", \"2\"]\nenabled = false\n"
      "tools = []\ntags = [\"t\"]\n[mcp_servers.env]\nK = \"v\"\n"
      "[mcp_servers.protected_browser]\nplaywright_module = \"/pw\"\n"
      "[[mcp_servers]]\nid = \"b\"\nname = \"B\"\ncommand = \"y\"\nenabled = true\n");
  auto inline_form = read_text(
      "mcp_servers = [\n"
      "  { id = \"a\", name = \"A\", command = \"x\", args = [\"1\", \"2\"], enabled = false, tools = [], tags = [\"t\"],"
      " env = { K = \"v\" }, protected_browser = { playwright_module = \"/pw\" } },\n"
      "  { id = \"b\", name = \"B\", command = \"y\", enabled = true },\n]\n");
  ASSERT_TRUE(tables.ok()) << tables.error();
  ASSERT_TRUE(inline_form.ok()) << inline_form.error();
  EXPECT_EQ(*tables, *inline_form);
  ASSERT_EQ(tables->size(), 2u);
  const auto& a = tables->front();
  EXPECT_EQ(a.args, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(a.env.at("K"), "v");
  ASSERT_TRUE(a.tools);
  EXPECT_TRUE(a.tools->empty());  // present and empty: offers no tool
  ASSERT_TRUE(a.protected_browser);
  // A protected_browser table that gives only playwright_module gets headless true and an empty
  // certificate_spki list.
  EXPECT_EQ(*a.protected_browser, (pb::ProtectedBrowserConfig{"/pw", true, {}}));
}

TEST(McpConfig, RefusedEntriesNameTheFirstFault) {
  const std::string head = "[[mcp_servers]]\nid = \"a\"\nname = \"A\"\ncommand = \"x\"\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // The cases also pin the order of the checks. The second text lacks both name and enabled but
  // reports name. The third lacks id, name and command but reports id. So id is checked before
  // name, and name before enabled.
  const Case cases[] = {
      {head, "missing field `enabled`"},
      {"[[mcp_servers]]\nid = \"a\"\ncommand = \"x\"\n", "missing field `name`"},
      {"[[mcp_servers]]\nenabled = true\n", "missing field `id`"},
      {head + "enabled = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
      {head + "enabled = true\nargs = [\"a\", 1]\n", "invalid type: integer `1`, expected a string"},
      {head + "enabled = true\nargs = \"a\"\n", "invalid type: string \"a\", expected a sequence"},
      {head + "enabled = true\nenv = { A = 1 }\n", "invalid type: integer `1`, expected a string"},
      {head + "enabled = true\nenv = [\"A=1\"]\n", "invalid type: a sequence, expected a map"},
      // a wrong type is met before a missing key
      {"[[mcp_servers]]\nid = 5\n", "invalid type: integer `5`, expected a string"},
      {"mcp_servers = [\"x\"]\n", "invalid type: string \"x\", expected struct McpServerConfig"},
      {"mcp_servers = [true]\n", "invalid type: boolean `true`, expected struct McpServerConfig"},
      {"mcp_servers = [1979-05-27]\n", "invalid type: local date, expected struct McpServerConfig"},
      {head + "enabled = true\nprotected_browser = \"on\"\n",
       "invalid type: string \"on\", expected struct ProtectedBrowserConfig"},
      {head + "enabled = true\nprotected_browser = { playwright_module = \"/p\", proxy = \"x\" }\n",
       "unknown field `proxy`, expected one of `playwright_module`, `headless`, `certificate_spki`"},
      {head + "enabled = true\nprotected_browser = { headless = false }\n", "missing field `playwright_module`"},
      {head + "enabled = true\nprotected_browser = { playwright_module = \"/p\", headless = \"no\" }\n",
       "invalid type: string \"no\", expected a boolean"},
  };
  // ASSERT_FALSE ends the whole test at the first text that reads successfully, so later cases are
  // then not checked in that run.
  for (const Case& c : cases) {
    auto r = read_text(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(McpConfig, ErrorsGoThroughTheCallersReport) {
  auto doc = toml::Document::parse("mcp_servers = [{ id = \"a\", name = \"A\", command = 1, enabled = true }]\n");
  ASSERT_TRUE(doc.ok());
  auto r = mcp::read_servers(*doc->root().find("mcp_servers"), [&](toml::Span span, std::string_view message) {
    return reda_vovu_zira::Error{doc->report(span, message)};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("line 1, column 50"), std::string::npos) << r.error();
  EXPECT_TRUE(r.error().ends_with("invalid type: integer `1`, expected a string")) << r.error();
}

TEST(McpConfig, ValidateChecksPathAndPins) {
  const std::string module = "/opt/pw/index.mjs";
  struct Case {
    pb::ProtectedBrowserConfig config;
    bool ok;
    const char* what;
  };
  std::string last_e = text("", 42, 'A', "E=");  // E = 000100: low two bits zero
  std::string last_b = text("", 42, 'A', "B=");  // B = 000001: a stray bit
  // Taken together, the cases show what validate requires. The path must be non-empty, absolute
  // and at most 4096 bytes, i.e. "/" plus 4095 characters. There may be at most eight pins, and
  // repeats are allowed. Each pin must be exactly 44 characters of the standard alphabet, end in a
  // single '=' and have zero unused bits in its last digit. One bad pin fails the whole list.
  const Case cases[] = {
      {{module, true, {}}, true, "no pins"},
      {{"", true, {}}, false, "empty path"},
      {{"pw/index.mjs", true, {}}, false, "relative path"},
      {{text("/", 4095, 'a', ""), true, {}}, true, "4096 bytes"},
      {{text("/", 4096, 'a', ""), true, {}}, false, "4097 bytes"},
      {{module, false, std::vector<std::string>(8, kPin)}, true, "8 pins, repeated"},
      {{module, true, std::vector<std::string>(9, kPin)}, false, "9 pins"},
      {{module, true, {last_e}}, true, "canonical last digit"},
      {{module, true, {last_b}}, false, "non-zero unused bits"},
      {{module, true, {std::string(43, 'A')}}, false, "43 characters without ="},
      {{module, true, {text("", 42, 'A', "-=")}}, false, "URL-safe minus"},
      {{module, true, {text("_", 42, 'A', "=")}}, false, "URL-safe underscore"},
      {{module, true, {text(" ", 0, 'A', kPin)}}, false, "leading space"},
      {{module, true, {text(kPin, 0, 'A', "\n")}}, false, "trailing line feed"},
      {{module, true, {text("", 42, 'A', "==")}}, false, "31 bytes"},
      {{module, true, {std::string(44, 'A')}}, false, "33 bytes"},
      {{module, true, {kPin, "bad"}}, false, "second pin bad"},
  };
  // Every refusal carries the same fixed message, so the case label in `what` is the only way to
  // tell which check failed.
  for (const Case& c : cases) {
    auto st = c.config.validate();
    EXPECT_EQ(st.ok(), c.ok) << c.what;
    if (!st.ok()) {
      EXPECT_EQ(st.error(), "invalid protected browser configuration") << c.what;
    }
  }
}

TEST(McpConfig, BrowserSettingsJsonReadAndWrite) {
  // from_json accepts whitespace around the object, CR and LF included, and defaults the missing
  // members. to_json then writes the members in the fixed order playwright_module, headless,
  // certificate_spki, whatever order the input used, with inner quotes escaped.
  auto only_module = pb::from_json(" \n{\"playwright_module\": \"/pw\"}\t\r\n");
  ASSERT_TRUE(only_module.ok()) << only_module.error();
  EXPECT_EQ(*only_module, (pb::ProtectedBrowserConfig{"/pw", true, {}}));
  EXPECT_EQ(*pb::to_json(*only_module), R"({"playwright_module":"/pw","headless":true,"certificate_spki":[]})");

  auto full = pb::from_json(R"({"certificate_spki":[")" + kPin + R"("],"headless":false,"playwright_module":"/a \"b\""})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(*pb::to_json(*full),
            R"({"playwright_module":"/a \"b\"","headless":false,"certificate_spki":[")" + kPin + R"("]})");

  // The refused inputs are, in order: an unknown key, a duplicate key, trailing text, a second
  // value, a missing playwright_module, a value that is not an object, and a string where the pin
  // list belongs.
  for (const char* bad : {R"({"playwright_module":"/pw","extra":1})", R"({"playwright_module":"/pw","playwright_module":"/x"})",
                          R"({"playwright_module":"/pw"} x)", R"({"playwright_module":"/pw"}{})", R"({"headless":true})",
                          R"("/pw")", R"({"playwright_module":"/pw","certificate_spki":"x"})"}) {
    EXPECT_FALSE(pb::from_json(bad).ok()) << bad;
  }
  EXPECT_EQ(pb::from_json(R"({"playwright_module":"/pw","extra":1})").error(),
            "unknown field `extra`, expected one of `playwright_module`, `headless`, `certificate_spki`");

  // Text that is not UTF-8 cannot be handed to the driver.
  EXPECT_EQ(pb::to_json({"/p\xff", true, {}}).error(), "invalid protected browser metadata");
}

TEST(McpConfig, BrowserSettingsTomlWriteRoundTrips) {
  pb::ProtectedBrowserConfig config{"/pw", false, {kPin}};
  // to_toml gives an inline table with the same member order as to_json, and read_toml turns it
  // back into an equal config. A relative path is refused with the same message that validate
  // gives.
  auto table = pb::to_toml(config);
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_EQ(toml::value_text(*table), "{ playwright_module = \"/pw\", headless = false, certificate_spki = [\"" + kPin + "\"] }");
  auto back = pb::read_toml(*table);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, config);
  auto empty = pb::to_toml({"/pw", true, {}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(toml::value_text(*empty), "{ playwright_module = \"/pw\", headless = true, certificate_spki = [] }");
  EXPECT_EQ(pb::to_toml({"relative", true, {}}).error(), "invalid protected browser configuration");
}

}  // namespace mcp_config_test
