// One conversation turn streamed through a real `deza-vezi-test run` to the
// local test service (frames counted as they arrive, their payloads not
// kept), side by side in one run with a bare client reading the same agent's
// stream over its standard streams. The agent is the raw scripted one,
// writing its pre-built chunk lines in one go, so it is not the limit.
//
// Each iteration runs one turn of ours ("acp_request" until the final
// "acp_result", or until the turn's "acp" log record when that frame was
// lost with the link), acknowledges it (not measured; the identity read
// back with "acp_turn_state" when needed), then one bare "session/prompt"
// (every line split off and parsed). Counters:
// - ours_events_per_s (update frames that reached the service per second of
//   the turn; 0 when no final frame arrived), bare_events_per_s and
//   rate_ratio (ours / bare; target at least 0.5, and ours at least 10,000
//   events/s);
// - node_turn_events_per_s and node_turn_ratio: the node's own pace, from
//   the duration in its record, whether or not the frames got out;
// - node_cpu_s_per_turn: the node's user + system time per turn;
// - node_peak_rss_mb: the node's VmHWM after every turn, so the two lengths
//   show whether memory grows with the stream;
// - events_lost_per_turn, final_frames_lost and link_reconnects.
#include <benchmark/benchmark.h>
#include <spawn.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "../deza-vezi/tests/run/node_support.hpp"

namespace {
namespace bench_acp_frames {

using node_test::Node;
using node_test::Profile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = reda_vovu_zira::json;
using json::Json;

const std::string kText(32, 'x');  // one chunk's text

std::string chunk_line() {
  Json line{{"jsonrpc", "2.0"},
            {"method", "session/update"},
            {"params",
             {{"sessionId", "s1"},
              {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", kText}}}}}}}};
  return json::compact(line) + "\n";
}

// initialize, session/new, then every prompt answered with end_turn after
// `chunks` chunk lines.
std::string script(std::size_t chunks) {
  Json steps = Json::array();
  steps.push_back(Json{{"answer", 1}, {"result", {{"protocolVersion", 1}, {"agentCapabilities", Json::object()}}}});
  steps.push_back(Json{{"answer", 1}, {"result", {{"sessionId", "s1"}}}});
  steps.push_back(Json{{"answer", 100000000},
                       {"result", {{"stopReason", "end_turn"}}},
                       {"before", chunk_line()},
                       {"times", chunks}});
  return json::compact(steps);
}

fs::path raw_agent() { return testkit::source_dir() / "testing" / "acp-agents" / "raw-agent.mjs"; }

// The node's user + system seconds and its peak resident set.
struct Usage {
  double cpu_s = 0;
  double hwm_mb = 0;
};
Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    u.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) u.hwm_mb = std::stod(line.substr(6)) / 1024.0;
  return u;
}

// What the service heard: the current turn's frames counted, everything
// else kept.
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  std::string prefix;  // {"action":"acp_result","request_id":"<turn>"
  std::size_t updates = 0;
  std::optional<std::string> final_frame;
  std::vector<std::string> others;

  std::vector<testkit::Step> take(const testkit::Frame& f) {
    if (!f.is_text()) return {};
    std::lock_guard lk(mu);
    if (!prefix.empty() && f.data.compare(0, prefix.size(), prefix) == 0) {
      const std::string_view rest = std::string_view(f.data).substr(prefix.size());
      if (rest.starts_with(",\"session_update\"")) {
        ++updates;
        return {};
      }
      if (rest.starts_with(",\"permission_request\"")) return {};
      final_frame = f.data;
    } else {
      others.push_back(f.data);
    }
    cv.notify_all();
    return {};
  }
  // The first other frame with this action and request id.
  std::optional<Json> wait_answer(const std::string& action, const std::string& rid, std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    std::optional<Json> found;
    cv.wait_for(lk, limit, [&] {
      for (const auto& text : others) {
        auto j = json::parse(text);
        if (j.ok() && j->is_object() && j->value("action", "") == action && j->value("request_id", "") == rid) {
          found = *j;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

class World {
 public:
  explicit World(std::size_t chunks) : chunks_(chunks) {
    service_.set_responder([this](const testkit::Frame& f) { return tally_.take(f); });
    profile_.emplace(service_, "acp_enabled = true\n"
                               "\n[[acp_agents]]\nid = \"raw\"\nname = \"Raw\"\ncommand = \"node\"\nargs = [\"" +
                                   raw_agent().string() + "\"]\ncwd = \"" + work_.path().string() +
                                   "\"\nenabled = true\nenv = {RAW_AGENT_SCRIPT = '" + script(chunks) + "'}\n");
    profile_->store_token("test-token", "stamp-1");
    node_.emplace(*profile_, std::vector<std::string>{"DEZA_VEZI_TOKEN=test-token"});
    auto conn = service_.wait_connection(0, 30s);
    if (!conn) throw std::runtime_error("the node did not connect: " + node_->log());
    conn_ = conn->id;
    const bool running = node_test::eventually(
        [&] {
          auto s = profile_->status();
          if (!s || !s->contains("acp_agents") || !(*s)["acp_agents"].is_array()) return false;
          for (const auto& r : (*s)["acp_agents"])
            if (r.value("id", "") == "raw") return r.value("running", false);
          return false;
        },
        30s);
    if (!running) throw std::runtime_error("the agent did not start: " + node_->log());
    service_.send_json(conn_, {{"type", "acp_session_open"}, {"request_id", "open"}, {"agent", "raw"},
                               {"conversation_id", "c1"}});
    auto opened = tally_.wait_answer("acp_session", "open", 30s);
    if (!opened || !opened->contains("session_id"))
      throw std::runtime_error("no session: " + (opened ? opened->dump() : node_->log()));
  }

  pid_t node_pid() const { return node_->pid(); }
  // Connections after the first: the node reconnects when its outbox overflows.
  std::size_t reconnects() const { return service_.connections().size() - 1; }
  // The newest open connection (frames go to whatever link is current).
  std::uint64_t current() const {
    auto all = service_.connections();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->open) return it->id;
    return conn_;
  }

  // What one turn of ours gave.
  struct Turn {
    std::optional<double> secs;  // request to final frame; none when that frame was lost
    double node_secs = 0;        // the node's own duration of the turn (its "acp" log record)
    std::size_t updates = 0;     // update frames that reached the service
  };

  Turn turn(const std::string& rid) {
    {
      std::lock_guard lk(tally_.mu);
      tally_.prefix = json::compact(Json{{"action", "acp_result"}, {"request_id", rid}});
      tally_.prefix.pop_back();
      tally_.updates = 0;
      tally_.final_frame.reset();
    }
    const std::size_t records_before = turn_records().size();
    const std::size_t reconnects_before = reconnects();
    const Json request{{"type", "acp_request"}, {"request_id", rid}, {"agent", "raw"}, {"conversation_id", "c1"},
                       {"prompt", "go"}};
    const auto t0 = Clock::now();
    if (!service_.send_json(current(), request)) throw std::runtime_error("cannot send the request");
    // Until the final frame, or the turn's record when that frame was lost
    // with the link (the record is written once the final frame is queued,
    // so without a reconnect the frame is still on its way).
    Turn out;
    std::optional<std::string> last;
    const auto deadline = t0 + 120s;
    for (;;) {
      std::unique_lock lk(tally_.mu);
      if (tally_.cv.wait_for(lk, 20ms, [&] { return tally_.final_frame.has_value(); })) {
        out.secs = std::chrono::duration<double>(Clock::now() - t0).count();
        last = tally_.final_frame;
        break;
      }
      lk.unlock();
      if (reconnects() > reconnects_before && turn_records().size() > records_before) break;
      if (Clock::now() > deadline)
        throw std::runtime_error("the turn did not end; " + std::to_string(tally_.updates) + " updates, " +
                                 std::to_string(reconnects()) + " reconnects; the node's log ends: " + log_tail());
    }
    {
      std::lock_guard lk(tally_.mu);
      out.updates = tally_.updates;
      tally_.prefix.clear();
    }
    // The node's own duration, from the turn's record.
    if (!node_test::eventually([&] { return turn_records().size() > records_before; }, 30s))
      throw std::runtime_error("no record of the turn");
    const Json record = turn_records().back();
    if (record.value("status", "") != "ok" || record.value("stopReason", "") != "end_turn")
      throw std::runtime_error("the turn failed: " + record.dump());
    out.node_secs = record.value("durationMs", 0.0) / 1e3;
    // The result's identity from the final frame, else read back on the current link.
    Json identity;
    if (last) {
      auto parsed = json::parse(*last);
      if (!parsed.ok()) throw std::runtime_error("unreadable final frame");
      identity = *parsed;
    } else {
      int asked = 0;
      const bool read = node_test::eventually(
          [&] {
            const std::string q = "state-" + rid + "-" + std::to_string(++asked);
            service_.send_json(current(), {{"type", "acp_turn_state"}, {"request_id", q}, {"agent", "raw"},
                                           {"conversation_id", "c1"}, {"turn_id", rid}});
            auto got = tally_.wait_answer("acp_turn_state", q, 1s);
            if (!got || got->value("state", "") != "finished") return false;
            identity = *got;
            return true;
          },
          30s);
      if (!read) throw std::runtime_error("the turn's state could not be read back");
    }
    // Acknowledged, so the record holds no more than one turn.
    const bool acked = node_test::eventually(
        [&] {
          const std::string q = "ack-" + rid + "-" + std::to_string(Clock::now().time_since_epoch().count());
          service_.send_json(current(), {{"type", "acp_turn_ack"}, {"request_id", q}, {"agent", "raw"},
                                         {"conversation_id", "c1"}, {"turn_id", rid},
                                         {"result_id", identity.value("result_id", Json())},
                                         {"generation", identity.value("generation", Json())}});
          auto got = tally_.wait_answer("acp_turn_ack", q, 1s);
          return got && got->value("state", "") == "acknowledged";
        },
        30s);
    if (!acked) throw std::runtime_error("the turn was not acknowledged");
    return out;
  }

  // The "acp" records of logs.jsonl.
  std::vector<Json> turn_records() const {
    std::vector<Json> out;
    std::ifstream in(*profile_ / "logs.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      if (j.ok() && j->is_object() && j->value("kind", "") == "acp" && j->contains("entry")) out.push_back((*j)["entry"]);
    }
    return out;
  }

  std::string log_tail() const {
    const std::string all = node_->log();
    return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
  }

 private:
  std::size_t chunks_;
  testkit::Service service_{[] {
    testkit::ServiceOptions so;
    so.keep_payloads = false;
    so.default_wait = 60s;
    return so;
  }()};
  Tally tally_;
  testkit::TempDir work_;
  std::optional<Profile> profile_;
  std::optional<Node> node_;
  std::uint64_t conn_ = 0;
};

// The bare client: the same agent on three plain pipes, read line by line
// with each line parsed.
class Bare {
 public:
  explicit Bare(std::size_t chunks) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv{"node", raw_agent().string()};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("RAW_AGENT_SCRIPT=" + script(chunks));
    auto args = testkit::c_array(argv);
    auto envp = testkit::c_array(env);
    const int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start node");
    }
    request(Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}}, "initialize");
    request(Json{{"cwd", "/"}, {"mcpServers", Json::array()}}, "session/new");
  }
  ~Bare() {
    ::close(to_);
    ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  // One prompt: its seconds and the updates read.
  std::pair<double, std::size_t> turn() {
    const auto t0 = Clock::now();
    const std::size_t updates = request(
        Json{{"sessionId", "s1"}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "go"}}})}}, "session/prompt");
    return {std::chrono::duration<double>(Clock::now() - t0).count(), updates};
  }

 private:
  // Sends a request and reads until its answer; the updates seen on the way.
  std::size_t request(Json params, const std::string& method) {
    const std::int64_t id = ++next_id_;
    const std::string line =
        json::compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}) + "\n";
    for (std::size_t off = 0; off < line.size();) {
      const ssize_t n = ::write(to_, line.data() + off, line.size() - off);
      if (n <= 0) throw std::runtime_error("write to the agent failed");
      off += static_cast<std::size_t>(n);
    }
    std::size_t updates = 0;
    for (;;) {
      std::size_t nl;
      while ((nl = pending_.find('\n', scanned_)) == std::string::npos) {
        scanned_ = pending_.size();
        char buf[1 << 16];
        const ssize_t n = ::read(from_, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("the agent's output ended");
        pending_.append(buf, static_cast<std::size_t>(n));
      }
      auto msg = json::parse(std::string_view(pending_).substr(start_, nl - start_));
      start_ = scanned_ = nl + 1;
      if (start_ > (1u << 20)) {
        pending_.erase(0, start_);
        start_ = scanned_ = 0;
      }
      if (!msg.ok()) throw std::runtime_error("unreadable line from the agent");
      if (msg->value("method", "") == "session/update") ++updates;
      else if (msg->value("id", Json()) == id) return updates;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::int64_t next_id_ = 0;
  std::string pending_;
  std::size_t start_ = 0, scanned_ = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_StreamedTurnFrames(benchmark::State& state) {
  const auto chunks = static_cast<std::size_t>(state.range(0));
  std::vector<double> ours, node, bare;
  std::size_t lost = 0, reconnects = 0, turns = 0, finals_lost = 0;
  Usage before, after;
  std::optional<World> world;
  try {
    world.emplace(chunks);
    Bare client(chunks);
    before = usage_of(world->node_pid());
    for (auto _ : state) {
      auto t = world->turn("q" + std::to_string(++turns));
      if (t.secs) ours.push_back(*t.secs);
      else ++finals_lost;
      node.push_back(t.node_secs);
      lost += chunks - std::min(chunks, t.updates);
      auto [bare_secs, bare_updates] = client.turn();
      if (bare_updates != chunks) throw std::runtime_error("the bare client missed chunks");
      bare.push_back(bare_secs);
    }
    after = usage_of(world->node_pid());
    reconnects = world->reconnects();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double n = static_cast<double>(chunks);
  const double bare_rate = n / median(bare);
  // Events that reached the service per second of the turn (0 when every
  // final frame was lost with the link).
  const double ours_rate = ours.empty() ? 0.0 : n / median(ours) * (1.0 - static_cast<double>(lost) / (n * turns));
  state.counters["ours_events_per_s"] = ours_rate;
  state.counters["bare_events_per_s"] = bare_rate;
  state.counters["rate_ratio"] = ours_rate / bare_rate;
  // The node's own pace through the turn (its record's duration), whether
  // or not the frames got out.
  state.counters["node_turn_events_per_s"] = n / median(node);
  state.counters["node_turn_ratio"] = (n / median(node)) / bare_rate;
  state.counters["node_cpu_s_per_turn"] = (after.cpu_s - before.cpu_s) / static_cast<double>(turns);
  state.counters["node_peak_rss_mb"] = after.hwm_mb;
  state.counters["node_rss_mb_before"] = before.hwm_mb;
  state.counters["final_frames_lost"] = static_cast<double>(finals_lost);
  state.counters["events_lost_per_turn"] = static_cast<double>(lost) / static_cast<double>(turns);
  state.counters["link_reconnects"] = static_cast<double>(reconnects);
}
BENCHMARK(BM_StreamedTurnFrames)->Arg(20000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedTurnFrames)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace bench_acp_frames
}  // namespace

BENCHMARK_MAIN();
