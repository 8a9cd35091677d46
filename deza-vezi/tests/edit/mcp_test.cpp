// The `mcp_servers` entries: add, rm, enable, disable and list, through the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "edit/mcp.hpp"
#include "edit/support.hpp"

namespace mcp_test {

namespace {

using edit_test::golden;
using edit_test::Profile;

// Drives the mcp add, rm, enable, disable and list commands through the program on a temporary
// profile, checking the file against golden files or literal text. Edits must change only the
// entry they name. Refusals exit 1 and leave the file exactly as written, including files where
// mcp_servers is an inline array, a plain table or a number. mcp_protected_browser is called
// in-process with DEZA_VEZI_DIR set, and its result is read back through config::load.
TEST(McpEntries, EditsTouchOnlyTheirEntry) {
  struct Case {
    std::vector<std::string> args;
    std::string after;
  };
  // Covers repeated --env keys, an '=' inside an env value, a disabled add, and removal of the
  // middle entry. Enabling 'fs', which is already on, must write the file back identical to
  // commented.toml. No case prints anything on standard output.
  const std::vector<Case> cases = {
      {{"mcp", "add", "--id", "web", "--name", "Web \"tools\"", "--command", "node", "--arg", "server.js", "--arg",
        "--port=0", "--env", "B=2", "--env", "A=1=x", "--env", "B=3"},
       "mcp-add.toml"},
      {{"mcp", "add", "--id", "off", "--name", "Off", "--command", "true", "--disabled"}, "mcp-add-disabled.toml"},
      {{"mcp", "rm", "mem"}, "mcp-rm-middle.toml"},
      {{"mcp", "disable", "git"}, "mcp-disable-git.toml"},
      {{"mcp", "enable", "fs"}, "commented.toml"},
      {{"mcp", "enable", "mem"}, "mcp-enable-mem.toml"},
  };
  for (const Case& c : cases) {
    Profile p;
    p.write(golden("commented.toml"));
    auto r = p.run(c.args);
    ASSERT_EQ(r.status, 0) << c.after << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.after;
    EXPECT_EQ(p.read(), golden(c.after)) << c.after;
  }
}

// After all three entries are removed the file matches mcp-rm-all.toml. A further rm then reports
// that no servers are configured rather than that the id is unknown.
TEST(McpEntries, RemovingEveryEntryLeavesNoHeader) {
  Profile p;
  p.write(golden("commented.toml"));
  for (std::string id : {"fs", "git", "mem"}) {
    auto r = p.run({"mcp", "rm", id});
    ASSERT_EQ(r.status, 0) << id << ": " << r.err;
  }
  EXPECT_EQ(p.read(), golden("mcp-rm-all.toml"));
  auto r = p.run({"mcp", "rm", "fs"});
  EXPECT_EQ(r.err, "error: no MCP servers configured\n");
}

TEST(McpEntries, RefusalsLeaveTheFileUntouched) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
    std::string error;
  };
  // An inline array counts as no servers for rm and disable, yet add refuses it, just as it
  // refuses a plain table or a number.
  const std::string inline_array = "mcp_servers = [{ id = \"fs\", name = \"F\", command = \"x\", enabled = true }]\n";
  const std::string plain_table = "[mcp_servers]\nid = \"fs\"\n";
  // Ids match exactly and case-sensitively, so 'Git' is refused. An --env without '=' is refused
  // even when it follows a good one.
  const std::vector<Case> cases = {
      {golden("commented.toml"), {"mcp", "add", "--id", "git", "--name", "n", "--command", "c"},
       "an MCP server with id 'git' already exists"},
      {golden("commented.toml"), {"mcp", "add", "--id", "x", "--name", "n", "--command", "c", "--env", "A=1", "--env", "PATH"},
       "--env must be K=V, got 'PATH'"},
      {golden("commented.toml"), {"mcp", "rm", "Git"}, "no MCP server with id 'Git'"},
      {golden("commented.toml"), {"mcp", "enable", "nope"}, "no MCP server with id 'nope'"},
      {golden("commented.toml"), {"mcp", "disable", ""}, "no MCP server with id ''"},
      {inline_array, {"mcp", "rm", "fs"}, "no MCP servers configured"},
      {inline_array, {"mcp", "disable", "fs"}, "no MCP servers configured"},
      {inline_array, {"mcp", "add", "--id", "y", "--name", "n", "--command", "c"}, "`mcp_servers` is not an array of tables"},
      {plain_table, {"mcp", "add", "--id", "y", "--name", "n", "--command", "c"}, "`mcp_servers` is not an array of tables"},
      {"mcp_servers = 3\n", {"mcp", "add", "--id", "y", "--name", "n", "--command", "c"}, "`mcp_servers` is not an array of tables"},
      {"# nothing\n", {"mcp", "enable", "fs"}, "no MCP servers configured"},
  };
  for (const Case& c : cases) {
    Profile p;
    p.write(c.file);
    auto r = p.run(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
    EXPECT_EQ(p.read(), c.file) << c.error;
  }
}

// An entry whose id is the integer 7 is never matched by the text '7'. rm fails, and add appends a
// separate entry with the string id, after a blank line, with args = [] and enabled = true filled
// in.
TEST(McpEntries, OnlyStringIdsMatch) {
  Profile p;
  const std::string before = "[[mcp_servers]]\nid = 7\nname = \"seven\"\ncommand = \"x\"\n";
  p.write(before);
  auto rm = p.run({"mcp", "rm", "7"});
  EXPECT_EQ(rm.err, "error: no MCP server with id '7'\n");
  auto add = p.run({"mcp", "add", "--id", "7", "--name", "Seven", "--command", "y"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(p.read(), before +
                          "\n[[mcp_servers]]\nid = \"7\"\nname = \"Seven\"\ncommand = \"y\"\nargs = []\nenabled = true\n");
}

// list prints '[on ]' or '[off]', the id padded so short ids line up, then the command and its
// args joined by spaces; env values are not shown. A 21-character id overflows the padding and
// gets a single space, and an entry without args still ends in a space. With no file, list prints
// a hint and creates nothing. An entry holding only an id fails as a parse error naming the file.
TEST(McpEntries, ListShowsEachServerAsTheNodeReadsIt) {
  Profile p;
  auto none = p.run({"mcp", "list"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no MCP servers configured (add one with `deza-vezi mcp add`)\n");
  EXPECT_FALSE(std::filesystem::exists(p.file()));

  p.write(
      "[[mcp_servers]]\nid = \"fs\"\nname = \"F\"\ncommand = \"npx\"\nargs = [\"-y\", \"pkg\", \"/tmp\"]\n"
      "env = { K = \"secret-value\" }\nenabled = true\n\n"
      "[[mcp_servers]]\nid = \"a-very-long-server-id\"\nname = \"L\"\ncommand = \"run\"\nenabled = false\n"
      "args = []\n");
  auto list = p.run({"mcp", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "[on ] fs                 npx -y pkg /tmp\n"
            "[off] a-very-long-server-id run \n");

  p.write("[[mcp_servers]]\nid = \"fs\"\n");
  auto broken = p.run({"mcp", "list"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("error: parse " + p.file().string() + ": ", 0), 0u) << broken.err;
}

TEST(McpEntries, ProtectedBrowserSettingsReplaceTheEntrysOwn) {
  using reda_vovu_zira::mcp::protected_browser::ProtectedBrowserConfig;
  const std::string pin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // Fields in the order they are written back: module path, headless, certificate pins.
  const ProtectedBrowserConfig good{"/opt/pw/index.mjs", false, {pin}};
  Profile p;
  testkit::EnvGuard env;
  env.set("DEZA_VEZI_DIR", p.dir().string());

  // Refused settings fail before the file is opened: nothing is created.
  const std::vector<ProtectedBrowserConfig> refused = {
      {"pw/index.mjs", true, {}},
      {"/opt/pw/index.mjs", true, std::vector<std::string>(9, pin)},
      {"/opt/pw/index.mjs", true, {"AAAA"}},
  };
  for (const auto& settings : refused) {
    auto r = deza_vezi::edit::mcp::mcp_protected_browser("fs", settings);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid protected browser configuration");
    EXPECT_FALSE(std::filesystem::exists(p.file()));
  }

  // No entries, an empty array, or only an entry with another id all give 'not configured' and
  // leave the text untouched.
  const std::vector<std::string> not_configured = {"# none\n", "mcp_servers = []\n",
                                                   "[[mcp_servers]]\nid = \"other\"\n"};
  for (const auto& text : not_configured) {
    p.write(text);
    auto r = deza_vezi::edit::mcp::mcp_protected_browser("fs", good);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "MCP server is not configured");
    EXPECT_EQ(p.read(), text);
  }

  // An earlier setting, written as a sub-table, is replaced by the inline table.
  p.write(
      "[[mcp_servers]]\nid = \"fs\"\nname = \"F\"\ncommand = \"x\"\nenabled = true\n\n"
      "[mcp_servers.protected_browser]\nplaywright_module = \"/old.mjs\"\nheadless = true\ncertificate_spki = []\n\n"
      "[[mcp_servers]]\nid = \"fs\"  # a second one never matches\nname = \"G\"\ncommand = \"y\"\nenabled = false\n");
  // Only the first entry with id 'fs' is changed: its sub-table goes, and the inline table is
  // added after its last key. The second 'fs' entry and its comment are kept as they are.
  auto r = deza_vezi::edit::mcp::mcp_protected_browser("fs", good);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(p.read(),
            "[[mcp_servers]]\nid = \"fs\"\nname = \"F\"\ncommand = \"x\"\nenabled = true\n"
            "protected_browser = { playwright_module = \"/opt/pw/index.mjs\", headless = false, certificate_spki = [\"" +
                pin + "\"] }\n\n"
                      "[[mcp_servers]]\nid = \"fs\"  # a second one never matches\nname = \"G\"\ncommand = \"y\"\n"
                      "enabled = false\n");
  // Reading back through config::load shows the node gets exactly the settings in good for the
  // first entry and none for the second.
  auto read = deza_vezi::config::load();
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->mcp_servers.size(), 2u);
  EXPECT_EQ(read->mcp_servers[0].protected_browser, good);
  EXPECT_EQ(read->mcp_servers[1].protected_browser, std::nullopt);
}

}  // namespace

}  // namespace mcp_test
