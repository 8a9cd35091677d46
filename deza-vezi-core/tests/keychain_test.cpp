// Keychain entries against a real gnome-keyring Secret Service on a private
// session bus, cross-checked with secret-tool, and the bounded failures
// without one.
#include "keychain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "testkit/secret_service.hpp"
#include "testkit/testkit.hpp"

namespace keychain_test {

namespace kc = reda_vovu_zira::keychain;
using testkit::SecretServiceBus;
using namespace std::chrono_literals;

namespace {

// Every item in these tests lives under this service, and the tests sharing the suite bus delete
// the accounts they write.
constexpr const char* kService = "deza-vezi-test";
// Prefix of every error for storage that cannot be reached or used; the reason follows it.
constexpr const char* kNoAccess = "Couldn't access platform storage: ";

// rfind from position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// One gnome-keyring bus serves the whole suite. Without the programs it needs, bus_ stays null and
// every test skips in SetUp before touching it.
class KeychainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (SecretServiceBus::missing_program()) return;
    bus_ = std::make_unique<SecretServiceBus>();
  }
  static void TearDownTestSuite() { bus_.reset(); }

  void SetUp() override {
    if (auto missing = SecretServiceBus::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
    // The keychain calls find the private bus through this variable, set for each test through the
    // member env_.
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }

  static std::unique_ptr<SecretServiceBus> bus_;
  testkit::EnvGuard env_;
};

std::unique_ptr<SecretServiceBus> KeychainTest::bus_;

TEST_F(KeychainTest, WriteReadReplaceDelete) {
  const std::string account = "round-trip";
  // An absent entry is a successful read of an empty optional, not an error.
  auto missing = kc::read(kService, account);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(kc::write(kService, account, "first secret").ok());
  // lookup asks the bus directly, so this check does not rely on kc::read.
  EXPECT_EQ(bus_->lookup(kService, account), "first secret");
  auto got = kc::read(kService, account);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->value_or(""), "first secret");

  // A second write replaces the secret of the one item.
  ASSERT_TRUE(kc::write(kService, account, "second secret").ok());
  // One item after two writes: the second write replaced the secret instead of adding an item.
  EXPECT_EQ(bus_->count(kService, account), 1);
  EXPECT_EQ(bus_->lookup(kService, account), "second secret");
  EXPECT_EQ(kc::read(kService, account)->value_or(""), "second secret");

  ASSERT_TRUE(kc::delete_entry(kService, account).ok());
  EXPECT_EQ(bus_->lookup(kService, account), std::nullopt);
  EXPECT_FALSE(kc::read(kService, account)->has_value());
  // Deleting what is not there succeeds.
  auto again = kc::delete_entry(kService, account);
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST_F(KeychainTest, AccountsDifferingOnlyInSuffixAreSeparateItems) {
  ASSERT_TRUE(kc::write(kService, "zolt_api_token", "plain").ok());
  // Accounts match exactly; the @1234 suffix is not stripped or treated as a variant of the plain
  // name.
  ASSERT_TRUE(kc::write(kService, "zolt_api_token@1234", "suffixed").ok());
  EXPECT_EQ(kc::read(kService, "zolt_api_token")->value_or(""), "plain");
  EXPECT_EQ(kc::read(kService, "zolt_api_token@1234")->value_or(""), "suffixed");
  ASSERT_TRUE(kc::delete_entry(kService, "zolt_api_token").ok());
  EXPECT_FALSE(kc::read(kService, "zolt_api_token")->has_value());
  EXPECT_EQ(kc::read(kService, "zolt_api_token@1234")->value_or(""), "suffixed");
  // Another service with the same account is another entry too.
  EXPECT_FALSE(kc::read("deza-vezi-other", "zolt_api_token@1234")->has_value());
  ASSERT_TRUE(kc::delete_entry(kService, "zolt_api_token@1234").ok());
}

TEST_F(KeychainTest, ReadsItemsStoredByOtherClientsUnderTheSameAttributes) {
  // secret-tool stores the item under the attributes service and username, so reading it back
  // shows kc uses the same attribute names.
  auto r = bus_->secret_tool({"store", "--label=by hand", "service", kService, "username", "by-hand"}, "typed in");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kc::read(kService, "by-hand")->value_or(""), "typed in");
  ASSERT_TRUE(kc::delete_entry(kService, "by-hand").ok());
  EXPECT_EQ(bus_->count(kService, "by-hand"), 0);
}

TEST_F(KeychainTest, SecretThatIsNotUtf8IsAnErrorNotAValue) {
  // Four raw bytes that are not UTF-8, stored by another client.
  auto r = bus_->secret_tool({"store", "--label=binary", "service", kService, "username", "binary"},
                             std::string("ab\xff\xfe", 4));
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = kc::read(kService, "binary");
  ASSERT_FALSE(got.ok());
  // Undecodable stored bytes are refused, so a caller never receives them as a secret.
  EXPECT_EQ(got.error(), "Password data is not valid UTF-8");
  ASSERT_TRUE(kc::delete_entry(kService, "binary").ok());
}

TEST_F(KeychainTest, TextsThatCannotNameOrHoldAnEntryAreRefused) {
  struct Case {
    std::string service, account, secret, error;
  };
  // Each case breaks one text: a NUL in the account, invalid UTF-8 in the service, or invalid
  // UTF-8 in the secret.
  const std::vector<Case> cases = {
      {kService, std::string("a\0b", 3), "x", "Value of 'account' is invalid: it contains a NUL character"},
      {"bad\xc3", "acct", "x", "Value of 'service' is invalid: it is not valid UTF-8"},
      {kService, "acct", "bad\xff", "Value of 'secret' is invalid: it is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto w = kc::write(c.service, c.account, c.secret);
    ASSERT_FALSE(w.ok()) << c.error;
    EXPECT_EQ(w.error(), c.error);
    // The secret never shows up in the error text.
    EXPECT_EQ(w.error().find("bad\xff"), std::string::npos);
    // read takes no secret, so only the first two cases can be checked against it.
    if (c.error.find("'secret'") == std::string::npos) {
      auto rd = kc::read(c.service, c.account);
      ASSERT_FALSE(rd.ok());
      EXPECT_EQ(rd.error(), c.error);
    }
  }
}

TEST_F(KeychainTest, ConcurrentCallsFromManyThreads) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the results need no lock; an empty string means every
  // round passed.
  std::vector<std::string> failures(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &failures] {
      // Separate accounts per thread keep the threads from overwriting each other's secrets.
      std::string account = "thread-" + std::to_string(i);
      std::string secret = "secret-" + std::to_string(i);
      for (int round = 0; round < 3; ++round) {
        if (auto w = kc::write(kService, account, secret); !w.ok()) failures[i] = w.error();
        auto r = kc::read(kService, account);
        if (!r.ok()) failures[i] = r.error();
        else if (r->value_or("") != secret) failures[i] = "read back '" + r->value_or("<none>") + "'";
      }
      if (auto d = kc::delete_entry(kService, account); !d.ok()) failures[i] = d.error();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
}

// A locked default collection whose unlock prompt cannot be shown is an
// error for every operation; it never reads as "no entry" and a delete never
// claims success while the item stays.
TEST(KeychainLocked, LockedCollectionIsAnErrorNotAnAbsence) {
  if (auto missing = SecretServiceBus::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  SecretServiceBus bus;
  testkit::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  ASSERT_TRUE(kc::write(kService, "locked", "kept").ok());
  // Once the collection is locked, unlocking it would need a prompt that cannot be shown on this
  // bus.
  bus.lock_default_collection();

  // The 10 s call timeout exceeds the 9 s bound checked at the end, so the three failures must
  // come from the refused unlock rather than from a timeout.
  const kc::Limits limits{.call_timeout = 10s, .cancel_grace = 2s};
  auto start = std::chrono::steady_clock::now();
  auto rd = kc::read(kService, "locked", limits);
  ASSERT_FALSE(rd.ok());
  EXPECT_TRUE(starts_with(rd.error(), kNoAccess)) << rd.error();
  auto del = kc::delete_entry(kService, "locked", limits);
  ASSERT_FALSE(del.ok());
  EXPECT_TRUE(starts_with(del.error(), kNoAccess)) << del.error();
  auto wr = kc::write(kService, "locked", "replacement", limits);
  ASSERT_FALSE(wr.ok());
  EXPECT_TRUE(starts_with(wr.error(), kNoAccess)) << wr.error();
  // The refused secret is kept out of the error text.
  EXPECT_EQ(wr.error().find("replacement"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST(KeychainUnreachable, NoSessionBusAtAll) {
  testkit::TempDir runtime;
  testkit::EnvGuard env;
  // With no bus address at all, each operation fails up front with the same message.
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  const std::string expected = "Couldn't access platform storage: no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
  auto rd = kc::read(kService, "acct");
  ASSERT_FALSE(rd.ok());
  EXPECT_EQ(rd.error(), expected);
  auto wr = kc::write(kService, "acct", "secret");
  ASSERT_FALSE(wr.ok());
  EXPECT_EQ(wr.error(), expected);
  auto del = kc::delete_entry(kService, "acct");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error(), expected);
}

TEST(KeychainUnreachable, BusAddressLeadingNowhere) {
  testkit::TempDir dir;
  testkit::EnvGuard env;
  // The address names a socket file that does not exist, so connecting fails with the system's "No
  // such file" text.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-such-bus").string());
  auto rd = kc::read(kService, "acct");
  ASSERT_FALSE(rd.ok());
  EXPECT_EQ(rd.error(), "Couldn't access platform storage: Could not connect: No such file or directory");
}

TEST(KeychainUnreachable, BusWithoutSecretService) {
  if (auto missing = SecretServiceBus::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  // Keyring::none gives a bus without a Secret Service, and the error names the missing
  // org.freedesktop.secrets service.
  SecretServiceBus bus(SecretServiceBus::Keyring::none);
  testkit::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto rd = kc::read(kService, "acct");
  ASSERT_FALSE(rd.ok());
  EXPECT_TRUE(starts_with(rd.error(), kNoAccess)) << rd.error();
  EXPECT_NE(rd.error().find("org.freedesktop.secrets"), std::string::npos) << rd.error();
  auto del = kc::delete_entry(kService, "acct");
  ASSERT_FALSE(del.ok());
  EXPECT_TRUE(starts_with(del.error(), kNoAccess)) << del.error();
}

// Peers that never answer: the call ends at its deadline with an error.
TEST(KeychainUnreachable, SilentPeersAreBoundedByTheDeadline) {
  const kc::Limits limits{.call_timeout = 300ms, .cancel_grace = 2s};
  // The expected text includes the configured timeout in milliseconds.
  const std::string expected = "Couldn't access platform storage: the Secret Service did not answer within 300 ms";

  // First comes a socket that never answers at all, then a bus where the Secret Service name is
  // present but silent.
  testkit::SilentSocket socket;
  {
    testkit::EnvGuard env;
    env.set("DBUS_SESSION_BUS_ADDRESS", socket.address());
    auto start = std::chrono::steady_clock::now();
    auto rd = kc::read(kService, "acct", limits);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(rd.ok());
    EXPECT_EQ(rd.error(), expected);
    // Even with a 2 s cancel grace, the call ends before 2 s.
    EXPECT_LT(took, 2s);
  }

  // The second half needs the bus programs, so without them it returns early.
  if (SecretServiceBus::missing_program()) return;
  SecretServiceBus bus(SecretServiceBus::Keyring::none);
  // This leaves the secrets service on the bus but never replying, so each call waits out its own
  // timeout.
  bus.serve_silent_secret_service();
  testkit::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const std::vector<std::function<std::string()>> ops = {
      [&] { auto r = kc::read(kService, "acct", limits); return r.ok() ? std::string() : r.error(); },
      [&] { auto r = kc::write(kService, "acct", "secret", limits); return r.ok() ? std::string() : r.error(); },
      [&] { auto r = kc::delete_entry(kService, "acct", limits); return r.ok() ? std::string() : r.error(); },
  };
  // Read, write and delete each get their own deadline, and each must report the timeout message.
  for (std::size_t op = 0; op < ops.size(); ++op) {
    auto start = std::chrono::steady_clock::now();
    std::string error = ops[op]();
    EXPECT_EQ(error, expected) << "operation " << op;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "operation " << op;
  }
}

}  // namespace

}  // namespace keychain_test
