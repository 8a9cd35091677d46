// The approvals table: answers, lost links, cancelled turns, its capacity and
// wait limit, and request ids.
#include "acp/approval/approvals.hpp"

#include <future>
#include <regex>
#include <set>
#include <thread>
#include <unistd.h>

#include "../acp_test.hpp"
#include "acp/turns/turns.hpp"

namespace approvals_test {

namespace {

using namespace acp_test;
namespace approval = reda_vovu_zira::acp::approval;
namespace turns = reda_vovu_zira::acp::turns;

using Answer = std::optional<std::string>;

// Waits on a thread of its own, like the deciding thread does.
std::future<Answer> wait_async(approval::Waiter w) {
  // The lambda is mutable so it can move the Waiter it owns into wait; std::launch::async forces a
  // real thread, so resolve on the test thread can arrive while wait is already blocked.
  return std::async(std::launch::async, [w = std::move(w)]() mutable { return std::move(w).wait(); });
}

// resolve hands the answer to the one waiter under that id and takes the entry out, so later
// answers for the same id, or for an id never registered, only leave a log line.
TEST(AcpApprovals, AnswerReachesItsWaiterOnceAndLateAnswersFindNobody) {
  // The filter captures the approval module from debug level and everything else from info, so the
  // "nobody waiting" lines this test searches for are recorded.
  LogCapture logs("reda_vovu_zira::acp::approval=debug,info");
  // The options are the capacity and the wait limit, as the full-table test shows: with {2, 150ms}
  // a third registration is refused and an unanswered wait ends after 150 ms.
  auto table = approval::Approvals::create({32, 5s});
  // A null control ties the request to no turn, so no turn cancel can end it.
  auto w = table->register_for("perm-1", nullptr);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(table->waiting(), 1u);
  auto answer = wait_async(std::move(*w));
  // The answer may land before or after the other thread blocks in wait; the expected result is
  // the same either way.
  table->resolve("perm-1", "allow-once");
  EXPECT_EQ(answer.get(), "allow-once");
  EXPECT_EQ(table->waiting(), 0u);
  // Neither call finds an entry: perm-1 left the table when it was answered, and perm-unknown
  // never registered.
  table->resolve("perm-1", "again");
  table->resolve("perm-unknown", "x");
  const auto text = logs.text();
  EXPECT_NE(text.find("acp: permission answer for 'perm-1' arrived with nobody waiting"), std::string::npos) << text;
  EXPECT_NE(text.find("acp: permission answer for 'perm-unknown' arrived with nobody waiting"), std::string::npos);
}

// abandon stands for the lost link: it wakes every waiter with nullopt at once instead of letting
// each run out its 10 s limit, and it writes one summary line with the count.
TEST(AcpApprovals, LostLinkWakesEveryWaiterWithoutAnswerAndLogsOnce) {
  LogCapture logs("info");
  auto table = approval::Approvals::create({32, 10s});
  std::vector<std::future<Answer>> answers;
  // Three waiters p0, p1 and p2 with no turn; dereferencing the optional relies on registration
  // succeeding while the table is far below its capacity of 32.
  for (int i = 0; i < 3; ++i) answers.push_back(wait_async(std::move(*table->register_for("p" + std::to_string(i), nullptr))));
  const auto start = std::chrono::steady_clock::now();
  // abandon returns how many requests it woke, 3 here.
  EXPECT_EQ(table->abandon(), 3u);
  for (auto& a : answers) EXPECT_EQ(a.get(), std::nullopt);
  // The 5 s bound is half the 10 s limit, so passing shows the waiters woke from abandon and not
  // from their timeouts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The table is already empty, so a second abandon wakes nobody and the summary line must not
  // appear again.
  EXPECT_EQ(table->abandon(), 0u);
  const auto text = logs.text();
  const std::string line =
      "acp: 3 permission request(s) fall back to the local policy \u2014 the link to Zolt ended while they were waiting";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // When find and rfind give the same position, the first and the last occurrence are one, so the
  // line was written exactly once.
  EXPECT_EQ(text.find(line), text.rfind(line)) << "logged once";
}

// Two turns share one approvals table; cancelling turn a must wake only pa and leave pb waiting
// for its answer.
TEST(AcpApprovals, TurnCancelEndsOnlyThatTurnsRequests) {
  turns::Turns table_of_turns(std::nullopt);
  auto approvals = approval::Approvals::create({32, 10s});
  // Each admission is given the approvals table in which ending that turn ends its requests.
  auto a = table_of_turns.admit("conv-a", approvals);
  auto b = table_of_turns.admit("conv-b", approvals);
  ASSERT_TRUE(a.ok() && b.ok());
  auto wa = wait_async(std::move(*approvals->register_for("pa", a->control())));
  auto wb = wait_async(std::move(*approvals->register_for("pb", b->control())));
  // cancel ends the entries that were registered with this control and no others.
  approvals->cancel(*a->control());
  EXPECT_EQ(wa.get(), std::nullopt);
  EXPECT_EQ(approvals->waiting(), 1u);
  approvals->resolve("pb", "yes");
  EXPECT_EQ(wb.get(), "yes");
}

// A turn that is already cancelled is refused at registration without logging, and an entry whose
// turn is cancelled after it registered yields nullopt even though an answer arrives.
TEST(AcpApprovals, CancelledTurnIsRefusedWithoutALogLineAndAnswersForItAreDropped) {
  LogCapture logs("debug");
  turns::Turns table_of_turns(std::nullopt);
  // The 300 ms limit caps how long the final wait can last if nothing else wakes it.
  auto approvals = approval::Approvals::create({32, 300ms});
  std::shared_ptr<turns::Control> control;
  {
    auto admission = table_of_turns.admit("conv", approvals);
    ASSERT_TRUE(admission.ok());
    // Copying the shared control out keeps it alive after the admission's scope closes.
    control = admission->control();
  }  // the admission ended: the turn reads as cancelled
  EXPECT_TRUE(control->is_cancelled());
  // register_for gives back an empty optional for a cancelled control, so the caller has no Waiter
  // to block on.
  EXPECT_FALSE(approvals->register_for("p1", control).has_value());
  EXPECT_EQ(approvals->waiting(), 0u);
  // Unlike the full-table refusal in a later test, this refusal writes no line containing
  // "permission".
  EXPECT_EQ(logs.text().find("permission"), std::string::npos) << logs.text();

  // An entry whose turn was cancelled after it registered: the answer is
  // discarded (this table is not the one the admission ends requests in).
  auto other = approval::Approvals::create({32, 300ms});
  // conv2 is admitted against other, so ending it cannot take p2 out of approvals; the entry
  // stays, and only c2's cancelled state decides what the waiter returns.
  auto admitted = table_of_turns.admit("conv2", other);
  ASSERT_TRUE(admitted.ok());
  // Holding the admission in an optional lets reset end the turn at a chosen point rather than at
  // scope exit.
  std::optional<turns::Admission> live(std::move(admitted).value());
  auto c2 = live->control();
  // Registration succeeds because c2 is still live at this point.
  auto w = approvals->register_for("p2", c2);
  ASSERT_TRUE(w.has_value());
  live.reset();  // ends conv2's turn
  EXPECT_TRUE(c2->is_cancelled());
  auto answer = wait_async(std::move(*w));
  // resolve finds p2, but because the turn was cancelled the waiter returns nullopt instead of
  // "yes".
  approvals->resolve("p2", "yes");
  EXPECT_EQ(answer.get(), std::nullopt);
}

// A capacity of 2 and a 150 ms limit keep both the refusal and the timeout cheap to reach.
TEST(AcpApprovals, FullTableAnswersFromThePolicyAndWaitsAreBounded) {
  LogCapture logs("info");
  auto table = approval::Approvals::create({2, 150ms});
  auto w1 = table->register_for("p1", nullptr);
  auto w2 = table->register_for("p2", nullptr);
  ASSERT_TRUE(w1 && w2);
  // With two requests already waiting the third is refused, and an info line with the count says
  // it is answered from the local policy.
  EXPECT_FALSE(table->register_for("p3", nullptr).has_value());
  EXPECT_NE(logs.text().find("acp: 2 permission requests already waiting \u2014 answering this one from the local policy"),
            std::string::npos)
      << logs.text();
  const auto start = std::chrono::steady_clock::now();
  // Nobody answers, so wait returns nullopt only once the limit has run out, which the lower bound
  // of 150 ms below confirms.
  EXPECT_EQ(std::move(*w1).wait(), std::nullopt);  // nobody answers
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // The timed-out entry has left the table, so only p2 remains.
  EXPECT_EQ(table->waiting(), 1u);
  // Destroying the Waiter takes its entry out of the table.
  w2.reset();  // dropping a waiter takes its request out
  EXPECT_EQ(table->waiting(), 0u);
}

// Registering an id a second time replaces its entry; the replaced waiter gets nullopt, and
// consuming it must not remove the newer entry.
TEST(AcpApprovals, OldWaiterLeavesANewerRegistrationOfTheSameIdAlone) {
  auto table = approval::Approvals::create({32, 5s});
  auto old_waiter = table->register_for("same", nullptr);
  auto new_waiter = table->register_for("same", nullptr);  // replaces the entry
  ASSERT_TRUE(old_waiter && new_waiter);
  EXPECT_EQ(std::move(*old_waiter).wait(), std::nullopt);  // its reply was dropped with the entry
  // The count stays at 1, so consuming the old waiter did not take out the entry that replaced it.
  EXPECT_EQ(table->waiting(), 1u);
  auto answer = wait_async(std::move(*new_waiter));
  // The answer reaches the newer registration.
  table->resolve("same", "ok");
  EXPECT_EQ(answer.get(), "ok");
}

TEST(AcpApprovals, RequestIdsAreTwelveRandomBytesInHex) {
  // Two lowercase hex digits per byte: twelve bytes give the 24 digits after "perm-".
  const std::regex shape("perm-[0-9a-f]{24}");
  auto a = approval::new_request_id();
  auto b = approval::new_request_id();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  // Two consecutive ids must differ.
  EXPECT_NE(a, b);
}

// Without the random source: ids of one thread, and of several threads at
// once, never repeat.
TEST(AcpApprovals, FallbackRequestIdsNeverRepeat) {
  // Fallback ids are the process id, then a hex field and then a decimal field; the regex checks
  // only that shape.
  const std::regex shape("perm-" + std::to_string(::getpid()) + "-[0-9a-f]+-[0-9]+");
  std::set<std::string> seen;
  // 100 ids from a single thread must each be well formed and unique.
  for (int i = 0; i < 100; ++i) {
    auto id = approval::fallback_request_id();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated: " << id;
  }
  // 8 threads each write 50 ids into their own slots t*50+i, so the writes need no lock; thread 3,
  // for example, fills slots 150 to 199.
  std::vector<std::string> ids(8 * 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < 50; ++i) ids[static_cast<std::size_t>(t * 50 + i)] = approval::fallback_request_id();
    });
  for (auto& th : threads) th.join();
  // The concurrent ids go into the same set, so they must also differ from the 100 drawn earlier.
  for (const auto& id : ids) EXPECT_TRUE(seen.insert(id).second) << "repeated: " << id;
}

// shared returns one process-wide table, and resolve_permission and abandon_permissions act on
// that table.
TEST(AcpApprovals, ProcessTableServesTheSocketHandlers) {
  auto shared = approval::shared();
  // Two calls return the same pointer.
  EXPECT_EQ(shared, approval::shared());
  auto w = shared->register_for("perm-shared-test", nullptr);
  ASSERT_TRUE(w.has_value());
  auto answer = wait_async(std::move(*w));
  // resolve_permission reaches a waiter registered on the shared table.
  reda_vovu_zira::acp::resolve_permission("perm-shared-test", "chosen");
  EXPECT_EQ(answer.get(), "chosen");
  auto w2 = shared->register_for("perm-shared-test-2", nullptr);
  auto answer2 = wait_async(std::move(*w2));
  // abandon_permissions wakes the shared table's waiters with nullopt.
  reda_vovu_zira::acp::abandon_permissions();
  EXPECT_EQ(answer2.get(), std::nullopt);
}

}  // namespace

}  // namespace approvals_test
