/*
 * Keeps one process-wide list of open Records, each keyed by the components of its directory path,
 * so every caller naming the same directory shares one Records. The lookup, the pruning of stores
 * whose directory has vanished, the capacity check and the journal open all run under one mutex,
 * so two callers cannot open the same directory twice.
 */
#include "acp/record/registry.hpp"

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace reda_vovu_zira::acp::record {
namespace {

// A path as its components: separators doubled or trailing and inner "."
// components do not count; a leading "." does.
std::vector<std::string> components(const std::filesystem::path& p) {
  // For example, "/a//b/./c/" gives ["/", "a", "b", "c"] and "./x" gives [".", "x"]; ".."
  // components are kept as they are.
  std::vector<std::string> out;
  const std::string& s = p.native();
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty() && !(part == "." && !(out.empty() && i == 0))) out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

struct Store {
  std::filesystem::path dir;
  std::vector<std::string> key;
  std::shared_ptr<Records> records;
};

struct Registry {
  std::mutex mu;
  std::vector<Store> stores;
};

Registry& stores() {
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

}  // namespace

Result<std::shared_ptr<Records>> shared(const std::filesystem::path& dir) {
  Registry& reg = stores();
  std::lock_guard lock(reg.mu);
  auto key = components(dir);
  // Matched by components rather than by string, so "a/./b" and "a//b" find the store of "a/b".
  for (const auto& s : reg.stores)
    if (s.key == key) return s.records;
  // Reached only on a miss: stores whose directory no longer passes `stat` are dropped first,
  // freeing slots before the capacity check.
  std::erase_if(reg.stores, [](const Store& s) {
    struct stat st {};
    return ::stat(s.dir.c_str(), &st) != 0;
  });
  if (reg.stores.size() >= kMaxStores) return fail("acp_record_capacity: too many profiles");
  // A failed open answers the journal's text and registers nothing.
  DV_TRY_ASSIGN(auto opened, journal::Journal::open(dir));
  auto records = std::make_shared<Records>(std::move(opened.first), std::move(opened.second));
  reg.stores.push_back(Store{dir, std::move(key), records});
  return records;
}

}  // namespace reda_vovu_zira::acp::record
