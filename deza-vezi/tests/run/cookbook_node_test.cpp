// Cookbook runs through a real `deza-vezi run` (the test build, whose
// cookbook limits the tests shorten) against the local test service: the
// "cookbook_request" frames answered with exact "cookbook_result" frames, kit
// archives served over HTTP, and what each run leaves on disk and in the
// process table.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "node_support.hpp"
#include "testkit/python.hpp"
#include "ws/cookbook/request.hpp"

namespace {
namespace cookbook_node_test {

using namespace node_test;
using testkit::Service;

constexpr const char* kToken = "test-token";
const std::string kDigest(64, 'a');

std::string test_program() { return (fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string(); }

std::string sha256(const std::string& bytes) { return reda_vovu_zira::ws::cookbook::request::sha256_hex(bytes); }

// A kit archive whose installer runs `body` (Python, with emit() and json, os, sys, time imported).
std::string kit_zip(const std::string& body, const std::string& extra_entry = {}) {
  testkit::TempDir tmp;
  testkit::write_file(tmp / "install.py", "import json, os, sys, time\n"
                                          "def emit(**e):\n"
                                          "    e['protocol'] = 1\n"
                                          "    print(json.dumps(e), flush=True)\n" +
                                              body);
  const std::string maker = R"(
import json, sys, zipfile
out, installer, extra = sys.argv[1], sys.argv[2], sys.argv[3]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("kit-1.0/native-install.json", json.dumps({"protocol": 1, "cookbook": {"name": "kit", "version": "1.0"}}))
    z.write(installer, "kit-1.0/scripts/install.py")
    if extra:
        z.writestr(extra, "x")
)";
  auto r = testkit::run({testkit::python3(), "-c", maker, (tmp / "kit.zip").string(), (tmp / "install.py").string(), extra_entry});
  EXPECT_EQ(r.status, 0) << r.err;
  return testkit::read_file(tmp / "kit.zip");
}

// The service's archive route: answers set per file name.
class Archives {
 public:
  explicit Archives(Service& service) {
    service.route("GET", "/docs/cookbooks/{file}", [this](const testkit::HttpRequest& req) {
      std::lock_guard lk(mu_);
      auto it = answers_.find(req.params.at("file"));
      if (it == answers_.end()) return testkit::HttpResponse::text(404, "missing");
      return it->second;
    });
  }
  void set(const std::string& file, testkit::HttpResponse answer) {
    std::lock_guard lk(mu_);
    answers_[file] = std::move(answer);
  }
  void serve(const std::string& file, std::string bytes) {
    auto a = testkit::HttpResponse::text(200, std::move(bytes));
    a.content_type = "application/zip";
    set(file, std::move(a));
  }

 private:
  std::mutex mu_;
  std::map<std::string, testkit::HttpResponse> answers_;
};

class Link {
 public:
  Link(Service& service, const Profile& profile, std::uint64_t conn) : service_(service), conn_(conn) {
    device_ = testkit::read_file(profile / "device-id").substr(0, 36);
    api_ = service.api_url();
  }
  json::Json frame(const std::string& op, const std::string& execution = "e1", const std::string& rid = "r1") const {
    return json::Json{{"type", "cookbook_request"},
                      {"request_id", rid},
                      {"protocol", 1},
                      {"operation", op},
                      {"execution_id", execution},
                      {"expected", {{"api_url", api_}, {"user_id", "u1"}, {"tenant_id", "t1"}, {"device_id", device_}}}};
  }
  json::Json start(const std::string& execution, const std::string& sha, const std::string& action = "install",
                   json::Json answers = json::Json::object()) const {
    json::Json f = frame("start", execution, "s-" + execution);
    f["start"] = {{"name", "kit"}, {"version", "1.0"}, {"archive_sha256", sha}, {"action", action},
                  {"answers", std::move(answers)}};
    if (action == "install") f["start"]["digest"] = kDigest;
    return f;
  }
  // Sends `f` as text and gives the text of the answer with its request id.
  std::optional<std::string> ask_text(const std::string& text, const std::string& rid,
                                      std::chrono::milliseconds limit = kStateLimit) {
    const std::size_t from = service_.frames().size();
    if (!service_.send_text(conn_, text)) return std::nullopt;
    auto f = service_.wait_frame(
        [&](const testkit::Frame& fr) {
          if (!fr.is_action("cookbook_result")) return false;
          auto j = fr.json();
          return j && j->value("request_id", "") == rid;
        },
        from, limit);
    if (!f) return std::nullopt;
    return f->data;
  }
  json::Json ask(const json::Json& f, std::chrono::milliseconds limit = kStateLimit) {
    auto text = ask_text(f.dump(), f["request_id"].get<std::string>(), limit);
    EXPECT_TRUE(text) << f.dump();
    return text ? json::Json::parse(*text) : json::Json();
  }
  // Status of `execution` until its state is one of `states`.
  json::Json status_until(const std::string& execution, const std::vector<std::string>& states,
                          std::chrono::milliseconds limit = kStateLimit) {
    json::Json last;
    eventually(
        [&] {
          last = ask(frame("status", execution, "st-" + execution));
          const std::string st = last.contains("receipt") ? last["receipt"].value("state", "") : "";
          return std::find(states.begin(), states.end(), st) != states.end();
        },
        limit);
    return last;
  }
  std::string error_text(const std::string& rid, const std::string& code) const {
    return R"({"action":"cookbook_result","protocol":1,"request_id":")" + rid + R"(","error":")" + code +
           R"(","error_code":")" + code + R"("})";
  }
  const std::string& device() const { return device_; }

 private:
  Service& service_;
  std::uint64_t conn_;
  std::string device_, api_;
};

// The tests use one identity, so one scope directory: the execution under it.
fs::path execution_dir(const Profile& profile, const std::string& execution) {
  for (const auto& scope : fs::directory_iterator(profile / "cookbooks"))
    if (fs::exists(scope.path() / execution)) return scope.path() / execution;
  return {};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The cookbook limits of a node whose downloads and extractions are real
// work: far past what a loaded two-core machine takes, so that only a peer
// that stalls on purpose meets them. A receipt left "preparing" longer than
// the staleness limit reads as interrupted, so that limit stays above the
// download's and the extraction's together, as the release program's does.
std::vector<std::string> generous_limits() {
  return {"DEZA_VEZI_TEST_COOKBOOK_DOWNLOAD_MS=100000", "DEZA_VEZI_TEST_COOKBOOK_EXTRACT_MS=100000",
          "DEZA_VEZI_TEST_COOKBOOK_STALE_MS=300000"};
}

std::vector<std::string> node_env(std::vector<std::string> extra) {
  extra.insert(extra.begin(), "DEZA_VEZI_TOKEN=" + std::string(kToken));
  return extra;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(NodeCookbook, CapabilitiesStartStatusAndCancel) {
  Service service;
  Archives archives(service);
  Profile profile(service, "acp_enabled = true\n");
  profile.store_token(kToken, "stamp-1");
  Node node(profile, node_env(generous_limits()), true, test_program());
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();
  Link link(service, profile, conn->id);

  // Capabilities: answered at once, nothing created.
  EXPECT_EQ(link.ask_text(link.frame("capabilities", "e0", "c1").dump(), "c1"),
            R"({"action":"cookbook_result","protocol":1,"request_id":"c1","receipt":{"protocol":1,"state":"ready","radi_version":"0.30.1"}})");
  EXPECT_FALSE(fs::exists(profile / "cookbooks"));
  EXPECT_EQ(link.ask_text(link.frame("status", "e1", "q1").dump(), "q1"), link.error_text("q1", "unknown_execution"));

  // Requests refused before anything is touched.
  json::Json extra = link.frame("status", "e1", "x1");
  extra["comment"] = "hi";
  EXPECT_EQ(link.ask_text(extra.dump(), "x1"), link.error_text("x1", "invalid_request"));
  std::string repeated = link.frame("status", "e1", "x2").dump();
  repeated.insert(repeated.size() - 1, R"(,"operation":"status")");
  EXPECT_EQ(link.ask_text(repeated, "x2"), link.error_text("x2", "invalid_request"));
  json::Json big = link.frame("status", "e1", "x3");
  big["pad"] = std::string(300 << 10, 'p');
  EXPECT_EQ(link.ask_text(big.dump(), "x3"), link.error_text("x3", "request_too_large"));
  json::Json other = link.frame("status", "e1", "x4");
  other["expected"]["device_id"] = "another-device";
  EXPECT_EQ(link.ask_text(other.dump(), "x4"), link.error_text("x4", "device_not_manageable"));
  json::Json upper = link.start("e1", std::string(64, 'A'));
  upper["request_id"] = "x5";
  EXPECT_EQ(link.ask_text(upper.dump(), "x5"), link.error_text("x5", "invalid_request"));
  // A request id that cannot be echoed gets no answer at all.
  const std::size_t before = service.frames().size();
  json::Json no_id = link.frame("status", "e1", std::string(129, 'r'));
  ASSERT_TRUE(service.send_text(conn->id, no_id.dump()));

  // A start: downloaded, checked, extracted, handed to the supervisor.
  const std::string good =
      kit_zip("emit(event='step', step='fetch', state='running')\nemit(event='step', step='fetch', state='completed')\n"
              "emit(event='completed', digest='" + kDigest + "', installation_id='inst-1')\n");
  archives.serve("kit-1.0.zip", good);
  json::Json started = link.ask(link.start("e1", sha256(good)));
  ASSERT_TRUE(started.contains("receipt")) << started.dump() << node.log();
  EXPECT_EQ(started["receipt"]["state"], "preparing");
  EXPECT_EQ(started["receipt"]["execution_id"], "e1");
  auto http = service.wait_http([](const testkit::HttpRequest& r) { return r.path == "/docs/cookbooks/kit-1.0.zip"; });
  ASSERT_TRUE(http);
  EXPECT_FALSE(http->header("Authorization"));
  json::Json done = link.status_until("e1", {"completed", "failed", "cancelled", "uncertain"});
  ASSERT_EQ(done["receipt"]["state"], "completed") << done.dump();
  EXPECT_EQ(done["receipt"]["steps"], json::Json::parse(R"([{"step":"fetch","state":"completed"}])"));
  EXPECT_EQ(done["receipt"]["result"]["installation_id"], "inst-1");
  // The no-id frame above got nothing.
  for (std::size_t i = before; i < service.frames().size(); ++i)
    EXPECT_EQ(service.frames()[i].data.find(std::string(129, 'r')), std::string::npos);

  // What the run left: the receipt and the supervisor's files, private.
  const fs::path dir = execution_dir(profile, "e1");
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(eventually([&] {
    return names_in(dir) == std::set<std::string>{"receipt.json", "runner.py", "admitted", "diagnostics.log"};
  })) << testkit::read_file(dir / "receipt.json");
  EXPECT_EQ(mode_of(profile / "cookbooks"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
  EXPECT_EQ(mode_of(dir / "receipt.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "runner.py"), 0600u);

  // A repeated start reports; a different one with the same id conflicts.
  const std::size_t downloads = service.http_requests().size();
  json::Json again = link.ask(link.start("e1", sha256(good)));
  EXPECT_EQ(again["receipt"]["state"], "completed");
  EXPECT_EQ(service.http_requests().size(), downloads);
  EXPECT_EQ(link.ask(link.start("e1", sha256(good), "install", {{"x", 1}}))["error_code"], "execution_conflict");
  // A cancel of a finished execution writes no marker.
  EXPECT_EQ(link.ask(link.frame("cancel", "e1", "k1"))["receipt"]["state"], "completed");
  EXPECT_FALSE(fs::exists(dir / "cancel"));

  // A kit that hangs, cancelled mid-run.
  const std::string hang = kit_zip("emit(event='step', step='wait', state='running')\ntime.sleep(60)\n");
  archives.serve("kit-1.0.zip", hang);
  ASSERT_EQ(link.ask(link.start("e2", sha256(hang)))["receipt"]["state"], "preparing");
  json::Json running = link.status_until("e2", {"running"});
  ASSERT_EQ(running["receipt"]["state"], "running") << running.dump();
  json::Json cancelled = link.ask(link.frame("cancel", "e2", "k2"));
  EXPECT_EQ(cancelled["receipt"]["state"], "running");
  json::Json end = link.status_until("e2", {"cancelled", "failed", "completed", "uncertain"});
  EXPECT_EQ(end["receipt"]["state"], "cancelled") << end.dump();
  EXPECT_EQ(testkit::read_file(execution_dir(profile, "e2") / "cancel"), "cancel");

  // No kit process and no supervisor outlives its run.
  EXPECT_TRUE(eventually([&] { return node.children_alive().empty(); }));
  const auto active = json::Json::parse(testkit::read_file(profile / "cookbooks" / "active.json"));
  EXPECT_TRUE(live_members(active["group"].get<pid_t>()).empty());

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

TEST(NodeCookbook, DownloadAndArchiveFailuresLeaveAFailedReceiptAndNoStaging) {
  Service service;
  Archives archives(service);
  Profile profile(service, "acp_enabled = true\n");
  profile.store_token(kToken, "stamp-1");
  // Every download and extraction here is real work and meets no limit; the
  // download limit is met by a peer that stalls, with a node of its own below.
  std::optional<Node> node;
  node.emplace(profile, node_env(generous_limits()), true, test_program());
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node->log();
  Link link(service, profile, conn->id);
  service.route("GET", "/elsewhere", [](const testkit::HttpRequest&) { return testkit::HttpResponse::text(200, "x"); });

  const std::string good = kit_zip("emit(event='completed', digest='" + kDigest + "', installation_id='i')\n");
  struct Case {
    std::string what;
    std::function<std::string()> arrange;  // serves the archive, gives the digest to ask for
    std::string code;
  };
  const std::vector<Case> cases = {
      {"redirect",
       [&] {
         auto a = testkit::HttpResponse::text(302, "");
         a.headers.push_back({"Location", service.base_url() + "/elsewhere"});
         archives.set("kit-1.0.zip", a);
         return sha256(good);
       },
       "archive_unavailable"},
      {"missing", [&] { archives.set("kit-1.0.zip", testkit::HttpResponse::text(404, "no")); return sha256(good); },
       "archive_unavailable"},
      {"wrong digest", [&] { archives.serve("kit-1.0.zip", good); return kDigest; }, "checksum_mismatch"},
      {"20 MiB and one",
       [&] {
         std::string big((20 << 20) + 1, 'z');
         archives.serve("kit-1.0.zip", big);
         return sha256(big);
       },
       "archive_too_large"},
      {"cut short",
       [&] {
         auto a = testkit::HttpResponse::text(200, good.substr(0, 100));
         a.declared_length = good.size();
         archives.set("kit-1.0.zip", a);
         return sha256(good);
       },
       "download_failed"},
      {"escaping entry",
       [&] {
         const std::string evil = kit_zip("pass\n", "kit-1.0/../../evil.txt");
         archives.serve("kit-1.0.zip", evil);
         return sha256(evil);
       },
       "unsafe_archive"},
  };
  auto failed_alone = [&](Link& on, const std::string& id, const Case& c) {
    const std::string sha = c.arrange();
    json::Json answer = on.ask(on.start(id, sha));
    ASSERT_TRUE(answer.contains("receipt")) << c.what << answer.dump();
    EXPECT_EQ(answer["receipt"]["state"], "failed") << c.what;
    EXPECT_EQ(answer["receipt"]["error"], c.code) << c.what;
    const fs::path dir = execution_dir(profile, id);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"receipt.json"}) << c.what;
    EXPECT_EQ(on.ask(on.frame("status", id, "q" + id))["receipt"], answer["receipt"]) << c.what;
  };
  int n = 0;
  for (const auto& c : cases) failed_alone(link, "f" + std::to_string(++n), c);
  for (const auto& r : service.http_requests()) EXPECT_NE(r.path, "/elsewhere");
  EXPECT_FALSE(fs::exists(profile / "evil.txt"));
  EXPECT_FALSE(fs::exists(profile / "cookbooks" / "evil.txt"));

  // Exactly 20 MiB passes the size check (and then fails as no archive).
  std::string limit(20 << 20, 'z');
  archives.serve("kit-1.0.zip", limit);
  EXPECT_EQ(link.ask(link.start("f-limit", sha256(limit)))["receipt"]["error"], "unsafe_archive");
  node->signal(SIGTERM);
  EXPECT_EQ(node->wait_exit(), 0) << node->log();

  // A download that drips far slower than its limit allows (shortened for
  // this node; the whole archive would take minutes) fails at the limit.
  node.emplace(profile, node_env({"DEZA_VEZI_TEST_COOKBOOK_DOWNLOAD_MS=2000"}), true, test_program());
  auto relink = service.wait_connection(1, kStateLimit);
  ASSERT_TRUE(relink) << node->log();
  Link stalled(service, profile, relink->id);
  failed_alone(stalled, "f-drip",
               {"drips past the limit",
                [&] {
                  auto a = testkit::HttpResponse::text(200, good);
                  a.drip_every = 1s;
                  a.drip_bytes = 1;
                  archives.set("kit-1.0.zip", a);
                  return sha256(good);
                },
                "download_failed"});
  node->signal(SIGTERM);
  EXPECT_EQ(node->wait_exit(), 0) << node->log();
}

TEST(NodeCookbook, PythonStandInTimeoutsAndAStopMidStart) {
  Service service;
  Archives archives(service);
  Profile profile(service, "acp_enabled = true\n");
  profile.store_token(kToken, "stamp-1");
  const fs::path bin = profile / "standin-bin";
  fs::create_directories(bin);
  // Its PATH holds only its own directory: other programs by their full path.
  // In "sleep" mode it stalls far longer than any wait of this test.
  const std::string standin =
      "#!/bin/sh\n"
      "d='" + bin.string() + "'\n"
      "/usr/bin/env > \"$d/env\"\n"
      "read -r mode < \"$d/mode\"\n"
      "case \"$mode\" in\n"
      "  78) exit 78 ;;\n"
      "  sleep) echo $$ > \"$d/pid\"; exec /bin/sleep 600 ;;\n"
      "esac\n"
      "exit 1\n";
  testkit::write_file(bin / "python3", standin);
  ::chmod((bin / "python3").c_str(), 0755);
  // The extractions that end by themselves meet no limit; the extraction
  // limit is met by the stalled stand-in, with a node of its own below.
  std::optional<Node> node;
  node.emplace(profile,
               node_env({"DEZA_VEZI_TEST_COOKBOOK_PATH=" + bin.string(), "DEZA_VEZI_TEST_COOKBOOK_EXTRACT_MS=100000",
                         "DEZA_VEZI_TEST_COOKBOOK_STALE_MS=2000"}),
               true, test_program());
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node->log();
  std::optional<Link> link;
  link.emplace(service, profile, conn->id);
  const std::string good = kit_zip("pass\n");
  archives.serve("kit-1.0.zip", good);

  testkit::write_file(bin / "mode", "78\n");
  EXPECT_EQ(link->ask(link->start("p1", sha256(good)))["receipt"]["error"], "python_version_required");
  // The node's token never reaches the Python processes.
  EXPECT_EQ(testkit::read_file(bin / "env").find("DEZA_VEZI_TOKEN"), std::string::npos);
  EXPECT_NE(testkit::read_file(bin / "env").find("PATH=" + bin.string()), std::string::npos);

  fs::remove(bin / "python3");
  EXPECT_EQ(link->ask(link->start("p3", sha256(good)))["receipt"]["error"], "python_unavailable");

  // A start cut short by the node's stop: no extractor left, no staging files.
  testkit::write_file(bin / "python3", standin);
  ::chmod((bin / "python3").c_str(), 0755);
  testkit::write_file(bin / "mode", "sleep\n");
  ASSERT_TRUE(service.send_text(conn->id, link->start("p4", sha256(good)).dump()));
  ASSERT_TRUE(eventually([&] { return fs::exists(bin / "pid") && !testkit::read_file(bin / "pid").empty(); }));
  const pid_t extractor = std::stoi(testkit::read_file(bin / "pid"));
  node->signal(SIGTERM);
  EXPECT_EQ(node->wait_exit(), 0) << node->log();
  EXPECT_TRUE(eventually([&] { return ::kill(extractor, 0) != 0; }));
  const fs::path dir = execution_dir(profile, "p4");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"receipt.json"});
  // The start either ended failed on its way out or stays "preparing" (read as
  // interrupted once stale); it never went on to a supervisor.
  auto receipt = reda_vovu_zira::json::parse(testkit::read_file(dir / "receipt.json")).value();
  EXPECT_TRUE(receipt["state"] == "preparing" || receipt["state"] == "failed") << receipt.dump();
  EXPECT_FALSE(fs::exists(dir / "runner.py"));

  // An extractor that never ends meets the extraction limit (shortened for
  // this node) and is ended with it.
  fs::remove(bin / "pid");
  node.emplace(profile,
               node_env({"DEZA_VEZI_TEST_COOKBOOK_PATH=" + bin.string(), "DEZA_VEZI_TEST_COOKBOOK_EXTRACT_MS=1500",
                         "DEZA_VEZI_TEST_COOKBOOK_STALE_MS=2000"}),
               true, test_program());
  auto relink = service.wait_connection(1, kStateLimit);
  ASSERT_TRUE(relink) << node->log();
  link.emplace(service, profile, relink->id);
  json::Json timed_out = link->ask(link->start("p2", sha256(good)));
  EXPECT_EQ(timed_out["receipt"]["error"], "extraction_timeout");
  const pid_t slept = std::stoi(testkit::read_file(bin / "pid"));
  EXPECT_TRUE(eventually([&] { return ::kill(slept, 0) != 0; }));
  EXPECT_EQ(names_in(execution_dir(profile, "p2")), std::set<std::string>{"receipt.json"});
  node->signal(SIGTERM);
  EXPECT_EQ(node->wait_exit(), 0) << node->log();
}

// A start the node did not live to finish: killed while the archive arrives,
// or (as a crash during extraction leaves it) with the archive and the kit in
// place. The next node removes their staging and leaves their receipts as
// they were; a receipt found interrupted while a node runs loses its staging
// too, unless the start is this node's own and still in progress.
TEST(NodeCookbook, AStartTheNodeDidNotFinishLeavesNoStaging) {
  Service service;
  Archives archives(service);
  Profile profile(service, "acp_enabled = true\n");
  profile.store_token(kToken, "stamp-1");
  // The archive drips far slower than the download limit allows, and the
  // receipt reads as interrupted long before that limit.
  const std::string good = kit_zip("pass\n");
  auto dripping = testkit::HttpResponse::text(200, good);
  dripping.content_type = "application/zip";
  dripping.drip_every = 1s;
  dripping.drip_bytes = 1;
  archives.set("kit-1.0.zip", dripping);
  std::optional<Node> node;
  node.emplace(profile,
               node_env({"DEZA_VEZI_TEST_COOKBOOK_DOWNLOAD_MS=600000", "DEZA_VEZI_TEST_COOKBOOK_STALE_MS=1000"}), true,
               test_program());
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node->log();
  Link link(service, profile, conn->id);
  ASSERT_TRUE(service.send_text(conn->id, link.start("k1", sha256(good)).dump()));
  // Its archive arrives into "archive.tmp", made before the request is sent.
  ASSERT_TRUE(service.wait_http([](const testkit::HttpRequest& r) { return r.path == "/docs/cookbooks/kit-1.0.zip"; }));
  const fs::path k1 = execution_dir(profile, "k1");
  ASSERT_FALSE(k1.empty());
  // Its own start in progress stays whole while its receipt reads as interrupted.
  json::Json interrupted = link.status_until("k1", {"uncertain"});
  ASSERT_EQ(interrupted["receipt"]["error"], "process_interrupted") << interrupted.dump();
  EXPECT_TRUE(fs::exists(k1 / "archive.tmp"));
  node->signal(SIGKILL);
  ASSERT_EQ(node->wait_exit(), 128 + SIGKILL);
  ASSERT_EQ(names_in(k1), (std::set<std::string>{"archive.tmp", "receipt.json"}));
  const std::string k1_receipt = testkit::read_file(k1 / "receipt.json");

  // Beside it, as crashes leave them: one killed while extracting, and one
  // whose kit was running when its supervisor went (its staging is the kit's).
  const auto crashed = [&](const std::string& execution, const std::string& state,
                           std::time_t updated_at = std::time(nullptr)) {
    const fs::path dir = k1.parent_path() / execution;
    fs::create_directories(dir);
    const std::string text = R"({"protocol":1,"execution_id":")" + execution + R"(","state":")" + state +
                             R"(","fingerprint":"f","updated_at":)" + std::to_string(updated_at) + R"(,"steps":[]})";
    testkit::write_file(dir / "receipt.json", text);
    testkit::write_file(dir / "archive.zip", good);
    fs::create_directories(dir / "package" / "kit-1.0" / "scripts");
    testkit::write_file(dir / "package" / "kit-1.0" / "scripts" / "install.py", "pass\n");
    return dir;
  };
  const fs::path k2 = crashed("k2", "preparing");
  const fs::path k3 = crashed("k3", "running");
  const std::string k2_receipt = testkit::read_file(k2 / "receipt.json");

  // The next node: gone before it serves anything.
  node.emplace(profile, node_env(generous_limits()), true, test_program());
  auto relink = service.wait_connection(1, kStateLimit);
  ASSERT_TRUE(relink) << node->log();
  EXPECT_EQ(names_in(k1), std::set<std::string>{"receipt.json"});
  EXPECT_EQ(testkit::read_file(k1 / "receipt.json"), k1_receipt);
  EXPECT_EQ(names_in(k2), std::set<std::string>{"receipt.json"});
  EXPECT_EQ(testkit::read_file(k2 / "receipt.json"), k2_receipt);
  EXPECT_EQ(names_in(k3), (std::set<std::string>{"archive.zip", "package", "receipt.json"}));

  // One that a running node finds interrupted: its staging goes at that read.
  const fs::path k4 = crashed("k4", "preparing", 1'000'000'000);
  const std::string stale = testkit::read_file(k4 / "receipt.json");
  EXPECT_EQ(names_in(k4), (std::set<std::string>{"archive.zip", "package", "receipt.json"}));
  Link again(service, profile, relink->id);
  EXPECT_EQ(again.ask(again.frame("status", "k4", "q4"))["receipt"]["state"], "uncertain");
  EXPECT_EQ(names_in(k4), std::set<std::string>{"receipt.json"});
  EXPECT_EQ(testkit::read_file(k4 / "receipt.json"), stale);
  node->signal(SIGTERM);
  EXPECT_EQ(node->wait_exit(), 0) << node->log();
}

TEST(NodeCookbook, NotManageableWithoutAcp) {
  Service service;
  Profile profile(service, "acp_enabled = false\n");
  profile.store_token(kToken, "stamp-1");
  Node node(profile, {"DEZA_VEZI_TOKEN=" + std::string(kToken)}, true, test_program());
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();
  Link link(service, profile, conn->id);
  EXPECT_EQ(link.ask_text(link.frame("capabilities", "e0", "c1").dump(), "c1"),
            link.error_text("c1", "device_not_manageable"));
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

}  // namespace cookbook_node_test
}  // namespace
