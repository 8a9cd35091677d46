// The record readers on parse results that disagree with the grammar.
#include <gtest/gtest.h>

#include "cli/command.hpp"

namespace deza_vezi {
namespace {

using cli::Matches;
using cli::ParseError;

// Wraps `sub` as the arguments of sub-command `name` in a fresh top level. Nested calls build
// deeper paths such as acp, then profile, then add, and an omitted `sub` leaves that level with no
// arguments at all.
Matches with_command(std::string name, Matches sub = {}) {
  Matches m;
  m.set_command(std::move(name), std::move(sub));
  return m;
}

// The Matches are built by hand and bypass the grammar, so each case gives Command::from_parsed a
// shape the grammar would never produce. The reader must stop at the first missing, unknown or
// mistyped piece and return that exact kind and message.
TEST(RecordReaders, ReportTheFirstDisagreement) {
  struct Case {
    const char* what;
    Matches matches;
    ParseError expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no command", Matches{},
                   {ParseError::Kind::missing_subcommand, "a subcommand is required but one was not provided"}});
  cases.push_back({"unknown command", with_command("frobnicate"),
                   {ParseError::Kind::invalid_subcommand, "the subcommand 'frobnicate' wasn't recognized"}});
  cases.push_back({"text missing", with_command("decide"),
                   {ParseError::Kind::missing_required_argument,
                    "the following required argument was not provided: file"}});
  cases.push_back({"count missing", with_command("logs"),
                   {ParseError::Kind::missing_required_argument,
                    "the following required argument was not provided: lines"}});
  cases.push_back({"flag missing", with_command("run"),
                   {ParseError::Kind::missing_required_argument,
                    "the following required argument was not provided: daemon"}});
  {
    // Fields are read in declaration order: `file` is there, `json` is the first missing one.
    Matches decide;
    decide.add("file", std::string("-"));
    cases.push_back({"second field missing", with_command("decide", std::move(decide)),
                     {ParseError::Kind::missing_required_argument,
                      "the following required argument was not provided: json"}});
  }
  // A group with no chosen sub-command gives the same missing_subcommand error as the empty top
  // level.
  cases.push_back({"group without sub-command", with_command("acp"),
                   {ParseError::Kind::missing_subcommand, "a subcommand is required but one was not provided"}});
  // The error raised by the nested reader for `transcribe status` comes back unchanged through the
  // group's reader.
  cases.push_back({"group error passes through", with_command("transcribe", with_command("status")),
                   {ParseError::Kind::missing_required_argument,
                    "the following required argument was not provided: job_id"}});
  cases.push_back({"acp reader", with_command("acp", with_command("install")),
                   {ParseError::Kind::missing_required_argument,
                    "the following required argument was not provided: catalog_id"}});
  // `id` is present, so the first gap reported is the `no_check` flag that comes after it.
  cases.push_back({"acp flag", with_command("acp", [] {
                     Matches m;
                     m.add("id", std::string("x"));
                     return with_command("update", std::move(m));
                   }()),
                   {ParseError::Kind::missing_required_argument,
                    "the following required argument was not provided: no_check"}});
  cases.push_back({"profile reader", with_command("acp", with_command("profile", with_command("add"))),
                   {ParseError::Kind::missing_required_argument,
                    "the following required argument was not provided: id"}});
  cases.push_back({"secrets reader", with_command("secrets", with_command("rm")),
                   {ParseError::Kind::missing_required_argument,
                    "the following required argument was not provided: alias"}});
  cases.push_back({"secrets unknown", with_command("secrets", with_command("nope")),
                   {ParseError::Kind::invalid_subcommand, "the subcommand 'nope' wasn't recognized"}});
  cases.push_back({"toggle unknown", with_command("tools", with_command("maybe")),
                   {ParseError::Kind::invalid_subcommand, "the subcommand 'maybe' wasn't recognized"}});
  {
    Matches logs;
    logs.add("lines", std::string("50"));  // a text where the grammar promises a count
    // Presence alone is not enough: a value stored as the wrong kind gives wrong_value_type, even
    // though the text "50" would read as a number.
    cases.push_back({"wrong type", with_command("logs", std::move(logs)),
                     {ParseError::Kind::wrong_value_type, "the argument 'lines' holds a value of another type"}});
  }
  // ASSERT_FALSE ends the whole test at the first case that parses without error; the expected
  // value holds both the kind and the message.
  for (auto& c : cases) {
    auto parsed = Command::from_parsed(c.matches);
    ASSERT_FALSE(parsed.ok()) << c.what;
    EXPECT_EQ(parsed.error(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace deza_vezi
