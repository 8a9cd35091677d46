// A run of session updates from one read, handed to the client handler in
// one call: each reaches the turn bound to its session when it is dealt
// with, also when a binding changes halfway through the run, and one that
// fails does not stop the others.
#include <functional>
#include <span>
#include <stdexcept>

#include "../acp_test.hpp"
#include "acp/approval/approvals.hpp"
#include "acp/client/handler.hpp"
#include "acp/proto/message.hpp"
#include "acp/turns/control.hpp"

namespace notify_run_test {

using namespace acp_test;
namespace fs = std::filesystem;
namespace client = reda_vovu_zira::acp::client;
namespace session = reda_vovu_zira::acp::session;
namespace turns = reda_vovu_zira::acp::turns;

proto::Message update(const std::string& session_id, int n) {
  proto::Message m;
  m.kind = proto::Message::Kind::notification;
  m.method = "session/update";
  m.params = Json{{"sessionId", session_id},
                  {"update", Json{{"sessionUpdate", "agent_message_chunk"},
                                  {"content", Json{{"type", "text"}, {"text", "x"}}},
                                  {"n", n}}}};
  return m;
}

int number(const client::AcpEvent& e) {
  const auto* u = std::get_if<client::AcpEvent::Update>(&e.event);
  return u == nullptr ? -1 : u->update.value("n", -1);
}

client::EventSink sink_of(std::function<void(client::AcpEvent)> f) {
  return std::make_shared<const std::function<void(client::AcpEvent)>>(std::move(f));
}

TEST(AcpNotifyRun, EachUpdateReachesTheTurnBoundWhenItIsDealtWith) {
  const auto dir = fs::temp_directory_path();
  client::ClientHandler handler(dir, std::nullopt, reda_vovu_zira::acp::approval::Approvals::create(),
                                client::Permission::deny);
  handler.sessions().open("s1", {dir}, {}, std::nullopt);
  handler.sessions().open("s2", {dir}, {}, std::nullopt);

  std::vector<int> first_seen, second_seen;
  auto first = std::make_shared<turns::Control>();
  auto second = std::make_shared<turns::Control>();
  std::optional<session::Binding> binding;
  // The first turn lets go of the session at update 2 and the second takes
  // it: the rest of the run belongs to the second. Update 4 fails in its sink.
  auto second_sink = sink_of([&](client::AcpEvent e) {
    if (number(e) == 4) throw std::runtime_error("sink failed");
    second_seen.push_back(number(e));
  });
  auto first_sink = sink_of([&](client::AcpEvent e) {
    first_seen.push_back(number(e));
    if (number(e) == 2) {
      binding.reset();
      binding.emplace(handler.sessions().attach_turn("s1", second_sink, second));
    }
  });
  binding.emplace(handler.sessions().attach_turn("s1", first_sink, first));
  const auto second_before = second->activity()->version();

  // Update 3 is for another session, which no turn listens to.
  std::vector<proto::Message> run;
  for (int n : {0, 1, 2}) run.push_back(update("s1", n));
  run.push_back(update("s2", 3));
  for (int n : {4, 5, 6}) run.push_back(update("s1", n));
  LogCapture logs("reda_vovu_zira::acp::proto=error");
  handler.notify_run(std::span<proto::Message>(run));

  EXPECT_EQ(first_seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(second_seen, (std::vector<int>{5, 6}));
  EXPECT_NE(logs.text().find("acp: handling notification session/update failed: sink failed"), std::string::npos);
  // The turn that took over had its idle clock restarted by the updates it got.
  EXPECT_GT(second->activity()->version(), second_before);
  binding.reset();
}

}  // namespace notify_run_test
