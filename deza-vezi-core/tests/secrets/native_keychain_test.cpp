// Native entries in a real Secret Service (gnome-keyring on a private
// session bus): identifiers, the OS storage, the vault over it, field reads
// with their texts, and the limit of four reads in flight.
#include "secrets/native_backend.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "rt/task.hpp"
#include "secrets/native.hpp"
#include "secrets/provider.hpp"
#include "secrets_testing.hpp"
#include "testkit/native_vault.hpp"
#include "testkit/secret_service.hpp"

namespace native_keychain_test {

namespace sec = reda_vovu_zira::secrets;
namespace backend = reda_vovu_zira::secrets::native_backend;
namespace rt = reda_vovu_zira::rt;
using reda_vovu_zira::host::Paths;
using secrets_testing::drive;
using testkit::SecretServiceBus;

namespace {

const std::string kAbsentId(32, 'f');

class NativeKeychain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (SecretServiceBus::missing_program()) return;
    bus_ = std::make_unique<SecretServiceBus>();
  }
  static void TearDownTestSuite() { bus_.reset(); }
  void SetUp() override {
    if (auto missing = SecretServiceBus::missing_program()) GTEST_SKIP() << *missing << " is not installed";
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }

  std::string scope() { return *paths_.native_secrets_scope(); }
  std::string account(const std::string& id) { return "native_secret." + id; }
  reda_vovu_zira::Result<std::string> read(const std::string& id, const std::string& field) {
    return drive(backend::read_field(paths_, "native://" + id, field));
  }

  static std::unique_ptr<SecretServiceBus> bus_;
  testkit::EnvGuard env_;
  testkit::TempDir profile_;
  Paths paths_{profile_.path()};
};

std::unique_ptr<SecretServiceBus> NativeKeychain::bus_;

}  // namespace

TEST(NativeIds, FreshAndValid) {
  auto a = backend::new_id(), b = backend::new_id();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(backend::valid_id(*a));
  EXPECT_NE(*a, *b);
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), "A" + std::string(31, 'a'), "g" + std::string(31, 'a')})
    EXPECT_FALSE(backend::valid_id(bad)) << bad;
}

TEST_F(NativeKeychain, StorageWritesReadsAndConfirmsDeletes) {
  backend::OsStorage storage(scope());
  auto id = *backend::new_id();
  ASSERT_TRUE(storage.write(id, R"({"password":"v1"})").ok());
  EXPECT_EQ(bus_->count(scope(), account(id)), 1);
  ASSERT_TRUE(storage.write(id, R"({"password":"v2"})").ok());
  EXPECT_EQ(bus_->count(scope(), account(id)), 1);
  EXPECT_TRUE(storage.read(id).value_or("") == R"({"password":"v2"})");
  ASSERT_TRUE(storage.delete_entry(id).ok());
  EXPECT_EQ(bus_->count(scope(), account(id)), 0);
  EXPECT_TRUE(storage.delete_entry(id).ok());  // a missing entry counts as deleted
  EXPECT_EQ(storage.read(id).error(), "native secret is absent from this host/profile");
}

TEST_F(NativeKeychain, FieldReads) {
  backend::OsStorage storage(scope());
  struct Entry {
    std::string id;
    std::string text;
  };
  auto make = [&](const std::string& text) {
    auto id = *backend::new_id();
    EXPECT_TRUE(storage.write(id, text).ok());
    return id;
  };
  auto good = make(R"({"username":"me","password":"p4ss word\n"})");
  auto value = read(good, "password");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_TRUE(*value == "p4ss word\n") << "the value differs (not shown)";

  struct Case {
    std::string id;
    std::string field;
    std::string error;
  };
  const Case cases[] = {
      {good, "Password", "native secret field is absent"},
      {make("[\"a\"]"), "a", "native secret contains invalid data"},
      {make(R"({"password":1})"), "password", "native secret contains invalid data"},
      {make("not json"), "x", "native secret contains invalid data"},
      {make(std::string(524289, ' ')), "x", "native secret exceeds its storage limit"},
      {kAbsentId, "x", "native secret is absent from this host/profile"},
  };
  for (const auto& c : cases) {
    auto r = read(c.id, c.field);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(drive(backend::read_field(paths_, "native://" + std::string(31, 'a'), "x")).error(),
            "invalid native secret locator");

  // The same profile through a symbolic link has the same scope, so the same entries.
  testkit::TempDir links;
  std::filesystem::create_directory_symlink(profile_.path(), links / "profile");
  auto through_link = drive(backend::read_field(Paths(links / "profile"), "native://" + good, "username"));
  EXPECT_TRUE(through_link.ok() && *through_link == "me");
}

TEST_F(NativeKeychain, AtMostFourReadsInFlight) {
  backend::OsStorage storage(scope());
  auto id = *backend::new_id();
  ASSERT_TRUE(storage.write(id, R"({"f":"v"})").ok());
  // Four reads hold the permits (as slow keychain calls would).
  std::vector<rt::Permit> held;
  for (int i = 0; i < 4; ++i) held.push_back(*backend::read_permits().try_acquire());
  EXPECT_EQ(read(id, "f").error(), "native vault is busy; retry after the pending keychain operations");
  held.pop_back();
  auto freed = read(id, "f");
  EXPECT_TRUE(freed.ok() && *freed == "v");
  held.clear();
  EXPECT_EQ(backend::read_permits().available(), 4u);
}

TEST_F(NativeKeychain, AbandonedReadKeepsItsPermitUntilTheKeychainAnswers) {
  // A Secret Service that never answers keeps the blocking read waiting.
  SecretServiceBus silent(SecretServiceBus::Keyring::none);
  silent.serve_silent_secret_service();
  env_.set("DBUS_SESSION_BUS_ADDRESS", silent.address());
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  reda_vovu_zira::keychain::Limits slow{.call_timeout = std::chrono::milliseconds(3000), .cancel_grace = std::chrono::milliseconds(500)};
  auto task = runtime.spawn(
      [this, slow]() -> boost::asio::awaitable<void> {
        auto r = co_await backend::read_field(paths_, "native://" + kAbsentId, "f", slow);
        (void)r;
      },
      "abandoned read");
  // Wait until the read holds its permit, then abandon the caller.
  for (int i = 0; i < 500 && backend::read_permits().available() == 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(backend::read_permits().available(), 3u);
  task.abort();
  for (int i = 0; i < 500 && !task.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(task.finished());
  EXPECT_EQ(backend::read_permits().available(), 3u);  // the caller is gone; the keychain has not answered yet
  for (int i = 0; i < 1000 && backend::read_permits().available() != 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(backend::read_permits().available(), 4u);
}

TEST_F(NativeKeychain, VaultOverTheKeychain) {
  testkit::FileCatalog catalog(profile_ / "catalog.json");
  std::string first_id;
  {
    auto vault = sec::native::NativeVault::open(paths_);
    ASSERT_TRUE(vault.ok()) << vault.error();
    auto stored = vault->write(catalog, "mail", std::string("Mail"), {{"username", "me"}, {"password", "pw"}});
    ASSERT_TRUE(stored.ok()) << stored.error();
    first_id = stored->aliases[0].locator.substr(9);
    EXPECT_TRUE(bus_->lookup(scope(), account(first_id)) == R"({"password":"pw","username":"me"})");
    // The node's read through provider resolution sees it.
    auto got = drive(sec::provider::resolve(paths_, stored->aliases[0], "password"));
    EXPECT_TRUE(got.ok() && *got == "pw");
    auto replaced = vault->write(catalog, "mail", std::nullopt, {{"username", "me"}, {"password", "pw2"}});
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(bus_->count(scope(), account(first_id)), 0);
    auto removed = vault->remove(catalog, "mail");
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_TRUE(removed->aliases.empty());
    EXPECT_EQ(bus_->count(scope(), account(replaced->aliases[0].locator.substr(9))), 0);
  }
  // The lock went with the vault.
  EXPECT_TRUE(sec::native::NativeVault::open(paths_).ok());
}

}  // namespace native_keychain_test
