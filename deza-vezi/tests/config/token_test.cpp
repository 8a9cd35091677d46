// The API token's storage: the environment, the private token file and the
// OS keychain (a real Secret Service on a private bus), the stamp, the
// keychain account of a profile, and what forgetting reports.
#include "config/token.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "log.hpp"
#include "testkit/secret_service.hpp"
#include "testkit/testkit.hpp"

namespace fs = std::filesystem;
namespace tk = deza_vezi::config::token;
using tk::Forgotten;
using tk::Held;
using tk::TokenPlace;
using tk::TokenStore;

namespace {
namespace token_test {

// A distinctive token value. Several tests search log text and error messages for it to check it
// never appears there. Its first 12 characters, zt_live_0123, are what Held reports as the
// preview.
constexpr const char* kToken = "zt_live_0123456789abcdefSECRET";

// Returns the permission, setuid, setgid and sticky bits; the mask 07777 drops the file-type bits.
// If stat fails, the EXPECT records a failure and the zeroed struct gives 0.
std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Captures every log line for the test's duration.
class LogCapture {
 public:
  // Routes all logging into out_ for as long as this object lives.
  LogCapture() {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    reda_vovu_zira::log::set_sink_for_testing(sink_);
  }
  // The destructor body runs before the members are destroyed. Reinstalling logging from the
  // environment here means the logger stops using sink_ before sink_ and out_ go away.
  ~LogCapture() { reda_vovu_zira::log::install(reda_vovu_zira::log::settings_from_env()); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  // sink_ holds a reference to out_. out_ is declared first, so it outlives sink_.
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A private HOME whose default profile is HOME/.config/deza-vezi; the token
// comes from nowhere until a test says otherwise.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (tmp_ / "home").string());
    env_.unset("XDG_CONFIG_HOME");
    env_.unset("DEZA_VEZI_DIR");
    env_.unset("DEZA_VEZI_TOKEN");
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_ / "no-bus").string());
  }
  // This mirrors the HOME/.config/deza-vezi rule that applies when XDG_CONFIG_HOME is unset.
  fs::path default_dir() const { return tmp_.path() / "home" / ".config" / "deza-vezi"; }
  void use_profile(const fs::path& dir) { env_.set("DEZA_VEZI_DIR", dir.string()); }
  static void write_config(const fs::path& dir, const std::string& text) {
    fs::create_directories(dir);
    testkit::write_file(dir / "config.toml", text);
  }

  testkit::TempDir tmp_;
  testkit::EnvGuard env_;
};

TEST_F(TokenTest, EnvironmentTokenIsTrimmedAndBlankMeansUnset) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  // Surrounding whitespace is trimmed. Unset, empty, whitespace-only and non-UTF-8 values all read
  // as no token; env_token returns an empty optional rather than an error.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  tok-1 \n", "tok-1"},
      {" \t\n ", std::nullopt},
      {"", std::nullopt},
      {std::string("\xff\xfe"), std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value) env_.set("DEZA_VEZI_TOKEN", *c.value);
    else env_.unset("DEZA_VEZI_TOKEN");
    EXPECT_EQ(tk::env_token(), c.expected) << c.value.value_or("<unset>");
  }
}

TEST_F(TokenTest, EnvironmentTokenWinsAndIsNeverStoredOrForgotten) {
  write_config(default_dir(), "token_store = \"file\"\n");
  testkit::write_file(default_dir() / "token", "from-file\n");
  testkit::write_file(default_dir() / "token-stamp", "old-stamp");
  env_.set("DEZA_VEZI_TOKEN", " from-env ");

  EXPECT_EQ(tk::token()->value_or(""), "from-env");
  // TokenPlace names the kind of store and where it is; for the environment, that is the
  // variable's name.
  EXPECT_EQ(*tk::token_place(), (TokenPlace{"env", "DEZA_VEZI_TOKEN"}));
  // Storing is refused while the environment supplies the token, because a stored value would
  // never be read.
  auto stored = tk::store_token(kToken);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(),
            "DEZA_VEZI_TOKEN is set: this node reads its token from the environment, and nothing stored here would be "
            "read. Unset it to pair.");
  // Forgetting still succeeds, reports from_environment, and leaves both the token file and the
  // stamp as they were.
  auto forgotten = tk::forget_token();
  ASSERT_TRUE(forgotten.ok());
  EXPECT_EQ(forgotten->kind, Forgotten::Kind::from_environment);
  EXPECT_EQ(testkit::read_file(default_dir() / "token"), "from-file\n");
  EXPECT_EQ(testkit::read_file(default_dir() / "token-stamp"), "old-stamp");

  // Blanks only count as unset: the configured store answers.
  env_.set("DEZA_VEZI_TOKEN", "   ");
  // Whitespace alone counts as unset, so the configured file store answers again.
  EXPECT_EQ(tk::token()->value_or(""), "from-file");
}

TEST_F(TokenTest, FileStoreKeepsThePrivateFileAndFreshStamps) {
  // The store name has spaces around it and is still accepted, because parse_store trims its
  // input.
  write_config(default_dir(), "token_store = \" file \"\n");
  const fs::path file = default_dir() / "token";
  // A file left world-readable by hand is still read, and the next store makes it private.
  testkit::write_file(file, "older\n");
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(tk::token_in(TokenStore::file)->value_or(""), "older");

  // On success the result holds the new stamp, a 36-character id. It is written to token-stamp and
  // returned by token_stamp, as the next lines check.
  auto first = tk::store_token(kToken);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(first->value().size(), 36u);
  // The file stores the token followed by a newline. Reading it back trims that newline away.
  EXPECT_EQ(testkit::read_file(file), std::string(kToken) + "\n");
  EXPECT_EQ(mode_of(file), 0600u);
  // The file is private (mode 0600) and no token.tmp is left beside it.
  EXPECT_FALSE(fs::exists(default_dir() / "token.tmp"));
  EXPECT_EQ(tk::token_in(TokenStore::file)->value_or(""), kToken);
  EXPECT_EQ(tk::token()->value_or(""), kToken);
  EXPECT_EQ(tk::token_stamp()->value_or(""), first->value());
  EXPECT_EQ(testkit::read_file(default_dir() / "token-stamp"), first->value());

  auto second = tk::store_token("another-token");
  ASSERT_TRUE(second.ok());
  // Each store writes a new stamp, so the value changes even for the same profile.
  EXPECT_NE(second->value_or(""), first->value());
  EXPECT_EQ(tk::token_stamp()->value_or(""), second->value_or("?"));

  auto place = tk::token_place();
  ASSERT_TRUE(place.ok());
  EXPECT_EQ(*place, (TokenPlace{"file", file.string()}));
  // stored_in spells the file mode as octal digits without a leading zero.
  EXPECT_EQ(place->stored_in(), "in " + file.string() + " (mode 600)");
}

TEST_F(TokenTest, DamagedTokenAndStampFiles) {
  fs::create_directories(default_dir());
  const fs::path file = default_dir() / "token";
  const fs::path stamp = default_dir() / "token-stamp";

  // A token file holding only whitespace counts as nothing stored, not as an error.
  testkit::write_file(file, " \n\t ");
  EXPECT_FALSE(tk::token_in(TokenStore::file)->has_value());

  testkit::write_file(file, std::string("\xff\xfe tok"));
  auto bad = tk::token_in(TokenStore::file);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "read " + file.string() + ": stream did not contain valid UTF-8");

  fs::remove(file);
  fs::create_directory(file);
  auto dir = tk::token_in(TokenStore::file);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "read " + file.string() + ": Is a directory");
  fs::remove(file);

  // A FIFO is rejected by its file type instead of being opened for reading. Opening it for
  // reading would block, since no writer ever appears in this test.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = tk::token_in(TokenStore::file);  // must not wait for a writer
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), "read " + file.string() + ": not a regular file");
  fs::remove(file);

  // The stamp is absent when the file is missing, empty or blank. Any other text is accepted once
  // trimmed, and need not be a UUID. Invalid UTF-8 is an error, unlike for the environment token.
  EXPECT_FALSE(tk::token_stamp()->has_value());
  testkit::write_file(stamp, "");
  EXPECT_FALSE(tk::token_stamp()->has_value());
  testkit::write_file(stamp, "  \n");
  EXPECT_FALSE(tk::token_stamp()->has_value());
  testkit::write_file(stamp, "  not-a-uuid-but-a-stamp \n");
  EXPECT_EQ(tk::token_stamp()->value_or(""), "not-a-uuid-but-a-stamp");
  testkit::write_file(stamp, std::string("\x80\x81"));
  EXPECT_FALSE(tk::token_stamp().ok());
}

TEST_F(TokenTest, UnwritableStampStillStoresTheToken) {
  write_config(default_dir(), "token_store = \"file\"\n");
  // A non-empty directory sits where the stamp file goes, so writing the stamp fails and the
  // directory cannot simply be removed.
  fs::create_directories(default_dir() / "token-stamp" / "x");
  LogCapture logs;
  auto stored = tk::store_token(kToken);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_FALSE(stored->has_value());
  EXPECT_EQ(tk::token()->value_or(""), kToken);
  const std::string text = logs.text();
  EXPECT_NE(text.find("WARN deza_vezi::config::token] stored the token but couldn't stamp it (write " +
                      (default_dir() / "token-stamp").string() + ": Is a directory) — a node already running won't "
                      "pick it up until it restarts"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

TEST_F(TokenTest, ForgettingTheFileStore) {
  write_config(default_dir(), "token_store = \"file\"\n");
  // Nothing stored: still a success.
  auto none = tk::forget_token();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->kind, Forgotten::Kind::removed);
  EXPECT_EQ(none->held.kind, Held::Kind::nothing_stored);
  EXPECT_EQ(none->place, (TokenPlace{"file", (default_dir() / "token").string()}));
  EXPECT_TRUE(none->stamp_removed);

  ASSERT_TRUE(tk::store_token(kToken).ok());
  auto gone = tk::forget_token();
  ASSERT_TRUE(gone.ok());
  // Held keeps a preview of at most 12 characters: "zt_live_0123" from kToken.
  EXPECT_EQ(gone->held, (Held{Held::Kind::token, "zt_live_0123"}));
  EXPECT_TRUE(gone->stamp_removed);
  EXPECT_FALSE(fs::exists(default_dir() / "token"));
  EXPECT_FALSE(fs::exists(default_dir() / "token-stamp"));

  // A stamp that cannot be removed is only a warning.
  ASSERT_TRUE(tk::store_token("short").ok());
  fs::remove(default_dir() / "token-stamp");
  fs::create_directories(default_dir() / "token-stamp" / "x");
  LogCapture logs;
  auto kept = tk::forget_token();
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->held, (Held{Held::Kind::token, "short"}));
  EXPECT_FALSE(kept->stamp_removed);
  EXPECT_NE(logs.text().find("forgot the token but couldn't remove its stamp (remove "), std::string::npos) << logs.text();
}

TEST_F(TokenTest, HeldCountsCharactersAndReportsUnreadableStores) {
  using R = reda_vovu_zira::Result<std::optional<std::string>>;
  // held_of maps an empty read to nothing_stored and a value to its first 12 characters:
  // "abcdefghijklmnop" becomes "abcdefghijkl".
  EXPECT_EQ(tk::held_of(R(std::optional<std::string>{})), (Held{Held::Kind::nothing_stored, ""}));
  EXPECT_EQ(tk::held_of(R(std::optional<std::string>("abc"))), (Held{Held::Kind::token, "abc"}));
  EXPECT_EQ(tk::held_of(R(std::optional<std::string>("abcdefghijklmnop"))), (Held{Held::Kind::token, "abcdefghijkl"}));
  std::string accents;
  // 13 copies of a two-byte character make 26 bytes. The preview counts characters, so 12 of them
  // give substr(0, 24), and no character is cut in half.
  for (int i = 0; i < 13; ++i) accents += "\xc3\xa9";  // é
  EXPECT_EQ(tk::held_of(R(std::optional<std::string>(accents))), (Held{Held::Kind::token, accents.substr(0, 24)}));
  LogCapture logs;
  // A failed read becomes unreadable with an empty preview. The warning says the removal goes
  // ahead all the same.
  EXPECT_EQ(tk::held_of(R(reda_vovu_zira::fail("read x: denied"))), (Held{Held::Kind::unreadable, ""}));
  EXPECT_NE(logs.text().find("couldn't read the token before removing it (read x: denied) — removing it all the same"),
            std::string::npos);
}

TEST_F(TokenTest, StoreNamesAndDefaultDirectory) {
  // parse_store trims its input, then requires an exact, case-sensitive match. The error message
  // quotes the trimmed value, which is why bad appears without its added spaces.
  EXPECT_EQ(*tk::parse_store(" keychain "), TokenStore::keychain);
  EXPECT_EQ(*tk::parse_store("file\n"), TokenStore::file);
  for (const char* bad : {"File", "KEYCHAIN", "", "files"}) {
    auto r = tk::parse_store(std::string(" ") + bad + " ");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("token store must be one of keychain | file, got '") + bad + "'");
  }

  // default_profile_dir follows the same XDG rule as the config directory: only an absolute
  // XDG_CONFIG_HOME is used.
  EXPECT_EQ(tk::default_profile_dir(), default_dir());
  env_.set("XDG_CONFIG_HOME", (tmp_ / "xdg").string());
  EXPECT_EQ(tk::default_profile_dir(), tmp_.path() / "xdg" / "deza-vezi");
  env_.set("XDG_CONFIG_HOME", "relative/xdg");
  EXPECT_EQ(tk::default_profile_dir(), default_dir());

  fs::create_directories(default_dir());
  fs::create_directory_symlink(default_dir(), tmp_ / "link");
  // is_default_dir treats a symlink to the default directory, and a trailing ".", as the default.
  // A path that does not exist, or a missing default, gives false.
  EXPECT_TRUE(tk::is_default_dir(tmp_ / "link", default_dir()));
  EXPECT_TRUE(tk::is_default_dir(default_dir() / "." , default_dir()));
  EXPECT_FALSE(tk::is_default_dir(tmp_ / "elsewhere", default_dir()));
  EXPECT_FALSE(tk::is_default_dir(default_dir(), std::nullopt));
}

TEST_F(TokenTest, SettingsErrorsPassThroughUnchanged) {
  write_config(default_dir(), "token_store = \"File\"\n");
  const std::string bad_store = "token store must be one of keychain | file, got 'File'";
  // A bad store name in config.toml comes back word for word from token, token_place, store_token
  // and forget_token.
  EXPECT_EQ(tk::token().error(), bad_store);
  EXPECT_EQ(tk::token_place().error(), bad_store);
  EXPECT_EQ(tk::store_token(kToken).error(), bad_store);
  EXPECT_EQ(tk::forget_token().error(), bad_store);

  write_config(default_dir(), "token_store = [\n");
  auto broken = tk::token();
  ASSERT_FALSE(broken.ok());
  // A file that does not parse gives an error starting with "parse <config path>: ". rfind(..., 0)
  // == 0 checks that prefix.
  EXPECT_EQ(broken.error().rfind("parse " + (default_dir() / "config.toml").string() + ": ", 0), 0u) << broken.error();
  // The environment needs no settings at all.
  env_.set("DEZA_VEZI_TOKEN", "from-env");
  // With DEZA_VEZI_TOKEN set, the broken config is never read.
  EXPECT_EQ(tk::token()->value_or(""), "from-env");
}

TEST_F(TokenTest, KeychainAdviceNamesTheFileStoreWithoutTheToken) {
  fs::create_directories(default_dir());
  // No Secret Service on the bus address this fixture sets.
  auto r = tk::token_in(TokenStore::keychain);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            tk::keychain_unavailable("Couldn't access platform storage: Could not connect: No such file or directory"));
  EXPECT_EQ(r.error(),
            "the OS keychain could not be used (Couldn't access platform storage: Could not connect: No such file or "
            "directory). If this machine has no Secret Service (a container, a headless server) keep the token in a "
            "file instead: `deza-vezi pair --token-store file` (" +
                (default_dir() / "token").string() + ", mode 600), or hand it to the process in DEZA_VEZI_TOKEN.");
  // A failed keychain store leaks no token in its message and writes no stamp. Forgetting also
  // fails here, unlike the file store's nothing-stored success.
  auto stored = tk::store_token(kToken);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().rfind("the OS keychain could not be used (", 0), 0u);
  EXPECT_EQ(stored.error().find(kToken), std::string::npos);
  EXPECT_FALSE(fs::exists(default_dir() / "token-stamp"));
  auto forgotten = tk::forget_token();
  ASSERT_FALSE(forgotten.ok());
  EXPECT_EQ(forgotten.error().rfind("the OS keychain could not be used (", 0), 0u);

  // Without a profile directory the advice names it generically.
  env_.set("DEZA_VEZI_DIR", (tmp_ / "plain").string() + "/sub");
  testkit::write_file(tmp_ / "plain", "x");
  EXPECT_NE(tk::keychain_unavailable("e").find("(<config-dir>/token, mode 600)"), std::string::npos);
}

// The keychain store against a real Secret Service.
class TokenKeychainTest : public TokenTest {
 protected:
  static void SetUpTestSuite() {
    // One Secret Service bus is shared by the whole suite, and it is only started when its program
    // is installed.
    if (!testkit::SecretServiceBus::missing_program()) bus_ = std::make_unique<testkit::SecretServiceBus>();
  }
  static void TearDownTestSuite() { bus_.reset(); }
  // The test is skipped when the program is missing, so bus_ is set whenever a test body runs. The
  // base SetUp points the session bus at a missing socket; that address must then be replaced by
  // the real bus, so the order of these calls matters.
  void SetUp() override {
    if (auto missing = testkit::SecretServiceBus::missing_program())
      GTEST_SKIP() << missing.value() << " is not installed";
    TokenTest::SetUp();
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }
  // Entries under the deza-vezi service are cleared after each test, so the next test starts with
  // an empty keychain. The check on bus_ covers the case where SetUp skipped the test.
  void TearDown() override {
    if (bus_) {
      // Leave no entry behind for the next test.
      bus_->secret_tool({"clear", "service", "deza-vezi"});
    }
  }
  static std::unique_ptr<testkit::SecretServiceBus> bus_;
};

std::unique_ptr<testkit::SecretServiceBus> TokenKeychainTest::bus_;

TEST_F(TokenKeychainTest, DefaultProfileUsesThePlainAccount) {
  EXPECT_EQ(*tk::token_key(), "zolt_api_token");
  EXPECT_FALSE(tk::token()->has_value());

  LogCapture logs;
  auto stamp = tk::store_token(kToken);
  ASSERT_TRUE(stamp.ok()) << stamp.error();
  EXPECT_TRUE(stamp->has_value());
  EXPECT_EQ(bus_->lookup("deza-vezi", "zolt_api_token"), kToken);
  EXPECT_EQ(tk::token()->value_or(""), kToken);
  EXPECT_FALSE(fs::exists(default_dir() / "token"));
  // The default profile never needs a device id for its account.
  EXPECT_FALSE(fs::exists(default_dir() / "device-id"));

  auto place = tk::token_place();
  ASSERT_TRUE(place.ok());
  // A keychain place is written as "service / account".
  EXPECT_EQ(*place, (TokenPlace{"keychain", "deza-vezi / zolt_api_token"}));
  EXPECT_EQ(place->stored_in(), "in the OS keychain (deza-vezi / zolt_api_token)");

  auto gone = tk::forget_token();
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_EQ(gone->kind, Forgotten::Kind::removed);
  EXPECT_EQ(gone->held, (Held{Held::Kind::token, "zt_live_0123"}));
  EXPECT_EQ(gone->place, *place);
  EXPECT_TRUE(gone->stamp_removed);
  EXPECT_EQ(bus_->lookup("deza-vezi", "zolt_api_token"), std::nullopt);
  EXPECT_EQ(logs.text().find(kToken), std::string::npos);

  // Forgetting again: nothing stored, still a success.
  auto again = tk::forget_token();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->held.kind, Held::Kind::nothing_stored);
}

TEST_F(TokenKeychainTest, DefaultProfileReachedThroughAnySpelling) {
  fs::create_directories(default_dir());
  fs::create_directory_symlink(default_dir(), tmp_ / "link");
  // The real path, a symlink, and a path through ".." all resolve to the default profile and so to
  // the plain account.
  for (const fs::path& spelling : {default_dir(), tmp_.path() / "link", default_dir() / ".." / "deza-vezi"}) {
    use_profile(spelling);
    EXPECT_EQ(tk::token_key().value_or("?"), "zolt_api_token") << spelling;
    EXPECT_EQ(tk::token_key_if_present()->value_or("?"), "zolt_api_token") << spelling;
  }
  ASSERT_TRUE(tk::store_token(kToken).ok());
  EXPECT_EQ(bus_->lookup("deza-vezi", "zolt_api_token"), kToken);
  EXPECT_FALSE(fs::exists(default_dir() / "device-id"));
}

TEST_F(TokenKeychainTest, OtherProfilesUseTheDeviceSuffixedAccount) {
  const fs::path profile = tmp_.path() / "other-profile";
  use_profile(profile);
  // Reading and forgetting never create the device id.
  EXPECT_FALSE(tk::token()->has_value());
  EXPECT_FALSE(tk::token_key_if_present()->has_value());
  auto nothing = tk::forget_token();
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  EXPECT_EQ(nothing->kind, Forgotten::Kind::no_device_id);
  EXPECT_FALSE(fs::exists(profile / "device-id"));

  // Naming the place creates it.
  auto place = tk::token_place();
  ASSERT_TRUE(place.ok()) << place.error();
  ASSERT_TRUE(fs::exists(profile / "device-id"));
  const std::string id = testkit::read_file(profile / "device-id");
  EXPECT_EQ(place->location, "deza-vezi / zolt_api_token@" + id);

  ASSERT_TRUE(tk::store_token(kToken).ok());
  EXPECT_EQ(bus_->lookup("deza-vezi", "zolt_api_token@" + id), kToken);
  // The token goes only to the suffixed account; the plain account stays empty.
  EXPECT_EQ(bus_->lookup("deza-vezi", "zolt_api_token"), std::nullopt);
  EXPECT_EQ(tk::token()->value_or(""), kToken);

  // The default profile does not see this profile's token.
  env_.unset("DEZA_VEZI_DIR");
  EXPECT_FALSE(tk::token()->has_value());
  use_profile(profile);

  auto gone = tk::forget_token();
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->place.location, "deza-vezi / zolt_api_token@" + id);
  EXPECT_EQ(bus_->lookup("deza-vezi", "zolt_api_token@" + id), std::nullopt);
}

TEST_F(TokenKeychainTest, EachStoreIsSeparateAndForgetInClearsOnlyOne) {
  // The first store goes to the keychain because the config sets no store yet; the second goes to
  // the file.
  ASSERT_TRUE(tk::store_token("keychain-token").ok());
  write_config(default_dir(), "token_store = \"file\"\n");
  ASSERT_TRUE(tk::store_token("file-token").ok());
  // Storing in the file did not clear the keychain.
  EXPECT_EQ(tk::token_in(TokenStore::keychain)->value_or(""), "keychain-token");
  EXPECT_EQ(tk::token()->value_or(""), "file-token");

  // forget_in clears a single store and returns its place and its Held preview: "keychain-tok" is
  // the first 12 characters of "keychain-token". The file token still answers afterwards.
  auto cleared = tk::forget_in(TokenStore::keychain);
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  ASSERT_TRUE(cleared->has_value());
  EXPECT_EQ(cleared->value().first, (TokenPlace{"keychain", "deza-vezi / zolt_api_token"}));
  EXPECT_EQ(cleared->value().second, (Held{Held::Kind::token, "keychain-tok"}));
  EXPECT_FALSE(tk::token_in(TokenStore::keychain)->has_value());
  EXPECT_EQ(tk::token()->value_or(""), "file-token");
}

TEST_F(TokenKeychainTest, KeychainValueIsReturnedUntrimmed) {
  // Stores a value with spaces around it directly through the bus's secret tool. Unlike the file
  // and environment tokens, the keychain value is returned untrimmed.
  auto r = bus_->secret_tool({"store", "--label=x", "service", "deza-vezi", "username", "zolt_api_token"}, " spaced ");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tk::token()->value_or(""), " spaced ");
}

}  // namespace token_test
}  // namespace
