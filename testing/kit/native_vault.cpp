/*
 * Test doubles for native secret storage. crash_point lets a run kill the process at named points.
 * FileStorage keeps one file per entry id, written durably, with flags that make writes or deletes
 * fail or deletes do nothing. FileCatalog keeps the alias list as one compact JSON file, with its
 * own refusal flags.
 */
#include "testkit/native_vault.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "atomic.hpp"

namespace testkit {

namespace rvz = reda_vovu_zira;

// SIGKILL cannot be caught, so the process dies with no cleanup or flushing at exactly this point;
// which point is chosen by the NATIVE_CRASH_AT environment variable, and any other value or none
// does nothing.
void crash_point(std::string_view point) {
  const char* at = std::getenv("NATIVE_CRASH_AT");
  if (at != nullptr && point == at) ::raise(SIGKILL);
}

FileStorage::FileStorage(std::filesystem::path dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }

rvz::Status FileStorage::write(std::string_view id, std::string_view value) {
  crash_point("storage.write.before");
  if (fail_writes) return rvz::fail("storage refused the write");
  if (!rvz::atomic::write_durable(dir_ / std::string(id), value, 0600)) return rvz::fail("storage write failed");
  crash_point("storage.write.after");
  return {};
}

rvz::Status FileStorage::delete_entry(std::string_view id) {
  crash_point("storage.delete.before");
  if (fail_deletes) return rvz::fail("storage refused the delete");
  // keep_on_delete reports success but leaves the file in place.
  if (keep_on_delete) return {};
  std::error_code ec;
  std::filesystem::remove(dir_ / std::string(id), ec);
  if (ec) return rvz::fail("storage delete failed");
  return {};
}

std::optional<std::string> FileStorage::read(std::string_view id) const {
  std::ifstream in(dir_ / std::string(id));
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Entries whose name holds a dot are left out, and the rest are sorted so the order does not
// depend on the directory's iteration order.
std::vector<std::string> FileStorage::ids() const {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    auto name = e.path().filename().string();
    if (name.find('.') == std::string::npos) out.push_back(name);  // not a temporary
  }
  std::sort(out.begin(), out.end());
  return out;
}

FileCatalog::FileCatalog(std::filesystem::path file) : file_(std::move(file)) {}

rvz::Result<std::vector<rvz::secrets::SecretAlias>> FileCatalog::load() {
  if (fail_load) return rvz::fail("catalog refused the load");
  std::vector<rvz::secrets::SecretAlias> out;
  std::ifstream in(file_);
  // A missing or unreadable catalog file loads as an empty list, not an error; a file that is not
  // valid JSON or holds a bad alias fails the load.
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  DV_TRY_ASSIGN(auto v, rvz::json::parse(ss.str()));
  for (const auto& item : v) {
    DV_TRY_ASSIGN(auto a, rvz::secrets::alias_from_json(item));
    out.push_back(std::move(a));
  }
  return out;
}

rvz::Status FileCatalog::publish(const std::vector<rvz::secrets::SecretAlias>& aliases) {
  crash_point("publish.before");
  if (fail_publish) return rvz::fail("catalog refused the publish");
  DV_TRY(rvz::atomic::write_durable(file_, rvz::json::compact(rvz::secrets::to_json(aliases)), 0600));
  crash_point("publish.after");
  return {};
}

}  // namespace testkit
