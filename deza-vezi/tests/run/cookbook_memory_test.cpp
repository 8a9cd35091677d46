// Kit starts that overlap, through a real `deza-vezi run` (the test build)
// against the local test service: each archive goes to its file as it
// arrives, so the node's memory stays near its idle size however many
// downloads are in flight at once, and every kit still arrives whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "node_support.hpp"
#include "testkit/python.hpp"
#include "ws/cookbook/request.hpp"

namespace {
namespace cookbook_memory_test {

using namespace node_test;
using testkit::Service;

constexpr const char* kToken = "test-token";
const std::string kDigest(64, 'a');
constexpr int kStarts = 16;

std::string memory_test_program() {
  return (fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string();
}

// A kit of some 18 MiB: its descriptor, an installer that completes at once,
// and three stored files of 6 MiB of random bytes (no compression shrinks them).
std::string large_kit() {
  testkit::TempDir tmp;
  const std::string maker = R"(
import json, os, sys, zipfile
installer = ("import json\n"
             "print(json.dumps({'protocol': 1, 'event': 'completed', 'digest': %r, 'installation_id': 'i'}), flush=True)\n"
             % sys.argv[2])
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("kit-1.0/native-install.json", json.dumps({"protocol": 1, "cookbook": {"name": "kit", "version": "1.0"}}))
    z.writestr("kit-1.0/scripts/install.py", installer)
    for i in range(3):
        z.writestr("kit-1.0/data/part%d" % i, os.urandom(6 << 20))
)";
  auto r = testkit::run({testkit::python3(), "-c", maker, (tmp / "kit.zip").string(), kDigest});
  EXPECT_EQ(r.status, 0) << r.err;
  return testkit::read_file(tmp / "kit.zip");
}

// A line of /proc/{pid}/status ("VmRSS:", "VmHWM:") in KiB; 0 when unreadable.
std::size_t memory_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  return 0;
}

// Downloads of the archive in flight now, and the most there were at once.
struct InFlight {
  std::mutex mu;
  int now = 0;
  int most = 0;
};

TEST(NodeCookbookMemory, OverlappingStartsStreamTheirArchivesToDisk) {
  Service service;
  Profile profile(service, "acp_enabled = true\n");
  profile.store_token(kToken, "stamp-1");

  // The archive is served from one copy, 1 MiB every 200 ms: each download
  // lasts some 4 s, so the starts sent together download side by side.
  auto kit = std::make_shared<const std::string>(large_kit());
  ASSERT_GE(kit->size(), std::size_t{18} << 20);
  auto flight = std::make_shared<InFlight>();
  service.route("GET", "/docs/cookbooks/{file}", [kit, flight](const testkit::HttpRequest&) {
    auto a = testkit::HttpResponse::text(200, "");
    a.content_type = "application/zip";
    a.drip_every = 200ms;
    a.drip_bytes = std::size_t{1} << 20;
    a.generated = testkit::HttpResponse::Generated{
        kit->size(), [kit, flight](std::uint64_t offset, char* out, std::size_t n) {
          std::memcpy(out, kit->data() + offset, n);
          std::lock_guard lk(flight->mu);
          if (offset == 0) flight->most = std::max(flight->most, ++flight->now);
          if (offset + n == kit->size()) --flight->now;
        }};
    return a;
  });

  // The limits are raised far past the product's: sixteen extractions at
  // once on a loaded machine must not read as timeouts.
  Node node(profile,
            {"DEZA_VEZI_TOKEN=" + std::string(kToken), "DEZA_VEZI_TEST_COOKBOOK_DOWNLOAD_MS=180000",
             "DEZA_VEZI_TEST_COOKBOOK_EXTRACT_MS=180000"},
            true, memory_test_program());
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();
  const std::string device = testkit::read_file(profile / "device-id").substr(0, 36);
  const std::string sha = reda_vovu_zira::ws::cookbook::request::sha256_hex(*kit);
  auto frame = [&](const std::string& op, const std::string& execution, const std::string& rid) {
    return json::Json{{"type", "cookbook_request"},
                      {"request_id", rid},
                      {"protocol", 1},
                      {"operation", op},
                      {"execution_id", execution},
                      {"expected",
                       {{"api_url", service.api_url()}, {"user_id", "u1"}, {"tenant_id", "t1"}, {"device_id", device}}}};
  };
  // The answers so far, by request id.
  auto answers = [&] {
    std::map<std::string, json::Json> out;
    for (const auto& f : service.frames()) {
      if (!f.is_action("cookbook_result")) continue;
      if (auto j = f.json()) out[j->value("request_id", "")] = *j;
    }
    return out;
  };

  // The idle node's size, and its peak from here on.
  const std::size_t idle = memory_kib(node.pid(), "VmRSS:");
  ASSERT_GT(idle, 0u);
  {
    std::ofstream clear("/proc/" + std::to_string(node.pid()) + "/clear_refs");
    clear << "5";  // resets the peak size to the present one (where the kernel allows it)
  }

  for (int i = 1; i <= kStarts; ++i) {
    const std::string id = "m" + std::to_string(i);
    json::Json f = frame("start", id, "s-" + id);
    f["start"] = {{"name", "kit"}, {"version", "1.0"}, {"archive_sha256", sha}, {"action", "install"},
                  {"answers", json::Json::object()}, {"digest", kDigest}};
    ASSERT_TRUE(service.send_text(conn->id, f.dump()));
  }
  std::map<std::string, json::Json> got;
  ASSERT_TRUE(eventually(
      [&] {
        got = answers();
        return got.size() >= static_cast<std::size_t>(kStarts);
      },
      180s))
      << got.size() << " answers\n" << node.log();
  const std::size_t peak = memory_kib(node.pid(), "VmHWM:");

  // Every kit arrived whole: checked, extracted and handed to its supervisor.
  for (int i = 1; i <= kStarts; ++i) {
    const std::string rid = "s-m" + std::to_string(i);
    ASSERT_TRUE(got.count(rid)) << rid;
    EXPECT_EQ(got[rid]["receipt"]["state"], "preparing") << got[rid].dump();
  }
  {
    std::lock_guard lk(flight->mu);
    EXPECT_GE(flight->most, kStarts / 2) << "the downloads hardly overlapped";
  }
  // No archive held whole, let alone sixteen: the peak stays within 96 MiB
  // of the idle size. (The sanitizers' shadow memory and quarantine make the
  // peak meaningless there.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak, idle + 96 * 1024) << "peak " << peak << " KiB, idle " << idle << " KiB";
#else
  (void)peak;
#endif

  // One kit runs at a time; every run ends and leaves no staging behind.
  for (int i = 1; i <= kStarts; ++i) {
    const std::string id = "m" + std::to_string(i);
    json::Json last;
    EXPECT_TRUE(eventually(
        [&] {
          const std::string rid = "q-" + id;
          const std::size_t from = service.frames().size();
          if (!service.send_text(conn->id, frame("status", id, rid).dump())) return false;
          auto f = service.wait_frame(
              [&](const testkit::Frame& fr) {
                auto j = fr.is_action("cookbook_result") ? fr.json() : std::nullopt;
                return j && j->value("request_id", "") == rid;
              },
              from, 60s);
          if (!f) return false;
          last = *f->json();
          const std::string state = last["receipt"].value("state", "");
          return state == "completed" || state == "failed";
        },
        120s))
        << last.dump();
  }
  EXPECT_TRUE(eventually([&] { return node.children_alive().empty(); }, 60s));
  for (const auto& scope : fs::directory_iterator(profile / "cookbooks")) {
    if (!scope.is_directory()) continue;
    for (const auto& run : fs::directory_iterator(scope.path()))
      for (const char* staged : {"archive.zip", "archive.tmp", "package"})
        EXPECT_FALSE(fs::exists(run.path() / staged)) << run.path() << " " << staged;
  }

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

}  // namespace cookbook_memory_test
}  // namespace
