// native-config-crash store ALIAS FIELD [FIELD...]   (values: one line each on standard input)
// native-config-crash remove ALIAS
// Runs a native change of the profile named by DEZA_VEZI_DIR exactly as the
// `secrets` commands do (config.lock, the vault's writer lock, config.toml as
// the catalog, the OS keychain), with steps that kill the process when
// NATIVE_CRASH_AT names them: "storage.write.before" (journal written),
// "storage.write.after" (keychain entry written), "publish.before",
// "publish.after" (config.toml saved, clean-up not run), "storage.delete.before".
// Prints "ok" or the error.
#include <iostream>
#include <memory>
#include <string>

#include "config/paths.hpp"
#include "edit/doc.hpp"
#include "edit/native_secrets.hpp"
#include "secrets/native.hpp"
#include "testkit/native_vault.hpp"

namespace rvz = reda_vovu_zira;
namespace native = reda_vovu_zira::secrets::native;

namespace {

class CrashingStorage final : public rvz::secrets::native_backend::Storage {
 public:
  explicit CrashingStorage(std::string scope) : inner_(std::move(scope)) {}
  rvz::Status write(std::string_view id, std::string_view value) override {
    testkit::crash_point("storage.write.before");
    auto s = inner_.write(id, value);
    testkit::crash_point("storage.write.after");
    return s;
  }
  rvz::Status delete_entry(std::string_view id) override {
    testkit::crash_point("storage.delete.before");
    return inner_.delete_entry(id);
  }

 private:
  rvz::secrets::native_backend::OsStorage inner_;
};

class CrashingCatalog final : public native::NativeCatalog {
 public:
  explicit CrashingCatalog(deza_vezi::edit::doc::Doc& d) : inner_(d) {}
  rvz::Result<std::vector<rvz::secrets::SecretAlias>> load() override { return inner_.load(); }
  rvz::Status publish(const std::vector<rvz::secrets::SecretAlias>& aliases) override {
    testkit::crash_point("publish.before");
    auto s = inner_.publish(aliases);
    testkit::crash_point("publish.after");
    return s;
  }

 private:
  deza_vezi::edit::native_secrets::Catalog inner_;
};

int finish(const rvz::Status& s) {
  std::cout << (s ? std::string("ok") : s.error()) << "\n";
  return s ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: native-config-crash store ALIAS FIELD... | remove ALIAS\n";
    return 2;
  }
  const std::string command = argv[1], alias = argv[2];
  auto held = deza_vezi::edit::doc::load_doc(stderr);
  if (!held) return finish(std::move(held).take_error());
  auto dir = deza_vezi::config::config_dir();
  if (!dir) return finish(std::move(dir).take_error());
  rvz::host::Paths paths(*dir);
  auto journal = rvz::secrets::native_journal::Journal::open(paths);
  if (!journal) return finish(std::move(journal).take_error());
  auto scope = paths.native_secrets_scope();
  if (!scope) return finish(std::move(scope).take_error());
  native::NativeVault vault(std::move(*journal), std::make_unique<CrashingStorage>(*scope));
  CrashingCatalog catalog(*held);
  if (command == "store") {
    native::Values values;
    for (int i = 3; i < argc; ++i) std::getline(std::cin, values[argv[i]]);
    auto r = vault.write(catalog, alias, std::nullopt, values);
    if (!r) return finish(std::move(r).take_error());
    return finish(rvz::Status{});
  }
  if (command == "remove") {
    auto r = vault.remove(catalog, alias);
    if (!r) return finish(std::move(r).take_error());
    return finish(rvz::Status{});
  }
  return finish(rvz::fail("unknown command"));
}
