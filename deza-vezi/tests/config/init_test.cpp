// The `init` command and the starter text: the exact template, the host name
// written as TOML text, mode 0600 whatever the umask, the configuration lock,
// and never a write over an existing entry.
#include "config/init.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "testkit/host_support.hpp"
#include "hw.hpp"
#include "testkit/testkit.hpp"

namespace init_test {

namespace config = deza_vezi::config;
using namespace std::chrono_literals;

// starter_text puts the two values into a fixed template, and every other setting stays commented
// out.
TEST(Init, StarterTextIsTheTemplate) {
  std::string text = config::starter_text("https://zolt.test/api", "box");
  EXPECT_EQ(text,
            "# deza-vezi config\n"
            "api_url = \"https://zolt.test/api\"\n"
            "device_name = \"box\"\n"
            "\n"
            "# Active radi model (must be downloaded to serve inference). Omit for tools-only.\n"
            "# model = \"qwen3.5-9b-q4\"\n"
            "\n"
            "# Decision model answering Zolt's decisions (must be downloaded). Omit for none.\n"
            "# decision_model = \"d1-3b-q4\"\n"
            "\n"
            "# STT execution provider: cpu | coreml | cuda. Omit to choose automatically:\n"
            "# an NVIDIA GPU (CUDA) for a non-quantized model it can run, the CPU otherwise.\n"
            "# transcribe_provider = \"cpu\"\n"
            "\n"
            "# Where the API token is kept: keychain (default) | file (<config dir>/token,\n"
            "# mode 600 — for a machine with no Secret Service, e.g. a container).\n"
            "# token_store = \"file\"\n"
            "\n"
            "# Local MCP servers to expose:\n"
            "# [[mcp_servers]]\n"
            "# id = \"filesystem\"\n"
            "# name = \"Filesystem\"\n"
            "# command = \"npx\"\n"
            "# args = [\"-y\", \"@modelcontextprotocol/server-filesystem\", \"/tmp\"]\n"
            "# enabled = true\n");
  // Counting 25 newlines catches a template line that was added or dropped.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);

  // starter_toml is the text that init writes. It must parse back to the default api_url and to
  // the host name, or "deza-vezi-node" when there is none.
  std::string starter = config::starter_toml();
  auto c = config::read_text(starter);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->api_url, config::default_api_url());
  EXPECT_EQ(c->device_name, reda_vovu_zira::hw::host_name().value_or("deza-vezi-node"));
}

// Quotes, backslashes, newlines, control bytes, braces and non-ASCII text must each come back from
// the file unchanged, as one string value.
TEST(Init, HostNamesThatNeedEscapesStayOneValidString) {
  for (std::string name : {"plain", "quote\"d", "back\\slash", "new\nline", "bell\x07", "{api_url}", "ünï"}) {
    std::string text = config::starter_text("https://zolt.test/api", name);
    auto c = config::read_text(text);
    ASSERT_TRUE(c.ok()) << name << "\n" << c.error();
    EXPECT_EQ(c->device_name, name);
    EXPECT_EQ(c->api_url, "https://zolt.test/api");
  }
}

TEST(Init, WritesThePrivateStarterOnceUnderTheLock) {
  testkit::TempDir dir;
  testkit::EnvGuard env;
  env.set("DEZA_VEZI_DIR", (dir / "profile").string());
  // A umask of 0 shows that the 0600 mode comes from init itself and not from the process mask.
  host_test::UmaskGuard mask(0);
  {
    // Another writer holds config.lock for a moment: init waits for it.
    std::filesystem::create_directories(dir / "profile");
    // Taken before the holder starts: it lets go 300 ms after it took the
    // lock, however late this process learns that it did.
    auto start = std::chrono::steady_clock::now();
    // Another holder keeps config.lock for 300 ms. init must wait for it, and the elapsed time
    // checked afterwards proves that it did.
    host_test::LockHolder holder(dir / "profile" / "config.lock", 300ms);
    ASSERT_TRUE(holder.locked());
    auto path = config::init();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(*path, dir / "profile" / "config.toml");
  }
  auto path = dir / "profile" / "config.toml";
  // The file is private (0600) and holds the starter text exactly.
  EXPECT_EQ(host_test::mode_of(path), 0600u);
  EXPECT_EQ(testkit::read_file(path), config::starter_toml());

  // Once a config exists, a second init refuses and leaves its content untouched.
  testkit::write_file(path, "model = \"mine\"\n");
  auto again = config::init();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "config already exists at " + path.string());
  EXPECT_EQ(testkit::read_file(path), "model = \"mine\"\n");
}

// A link whose target is missing still counts as an existing entry. init refuses, the link stays,
// and nothing is created at the link's target.
TEST(Init, ADanglingLinkIsAnExistingEntry) {
  testkit::TempDir dir;
  testkit::EnvGuard env;
  env.set("DEZA_VEZI_DIR", dir.path().string());
  std::filesystem::create_symlink(dir / "elsewhere.toml", dir / "config.toml");
  auto r = config::init();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "config already exists at " + (dir / "config.toml").string());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.toml"));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.toml"));
}

}  // namespace init_test
