// native-crash PROFILE STORE CATALOG write ALIAS FIELD=VALUE...
// native-crash PROFILE STORE CATALOG remove ALIAS
// Opens the native vault of PROFILE over file stand-ins (entries in STORE,
// the catalog in the file CATALOG), makes the change and prints "ok" or the
// error. NATIVE_CRASH_AT names the point at which the process kills itself.
#include <iostream>
#include <memory>
#include <string>

#include "secrets/native.hpp"
#include "testkit/native_vault.hpp"

namespace rvz = reda_vovu_zira;
namespace native = reda_vovu_zira::secrets::native;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: native-crash PROFILE STORE CATALOG write|remove ALIAS [FIELD=VALUE...]\n";
    return 2;
  }
  rvz::host::Paths paths{std::filesystem::path(argv[1])};
  auto journal = rvz::secrets::native_journal::Journal::open(paths);
  if (!journal) {
    std::cout << journal.error() << "\n";
    return 1;
  }
  native::NativeVault vault(std::move(*journal), std::make_unique<testkit::FileStorage>(argv[2]));
  testkit::FileCatalog catalog(argv[3]);
  std::string command = argv[4];
  std::string alias = argv[5];
  rvz::Result<native::Change> r = rvz::fail("unknown command");
  if (command == "write") {
    native::Values values;
    for (int i = 6; i < argc; ++i) {
      std::string kv = argv[i];
      auto eq = kv.find('=');
      values[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    r = vault.write(catalog, alias, std::nullopt, values);
  } else if (command == "remove") {
    r = vault.remove(catalog, alias);
  }
  std::cout << (r ? std::string("ok") : r.error()) << "\n";
  return r ? 0 : 1;
}
