// `--env KEY=VALUE` arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edit/env.hpp"
#include "toml/write.hpp"

namespace edit_env_test {

namespace {

// Checks that env_table turns `--env KEY=VALUE` arguments into one inline table. Each argument
// splits at its first '=', so 'A=b=c' gives key A with value 'b=c'. An empty key or an empty value
// is kept, a repeated key keeps its last value, and keys are written in byte order. Any argument
// without '=' fails the whole list with an error naming that argument.
TEST(EnvArguments, SplitAtTheFirstEqualsSignLaterKeysWin) {
  struct Case {
    std::vector<std::string> args;
    std::string table;  // the inline table written, or the error
  };
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{"A=b=c"}, "{ A = \"b=c\" }"},
      {{"=x"}, "{ \"\" = \"x\" }"},
      {{"A="}, "{ A = \"\" }"},
      {{"B=1", "A=2", "B=3"}, "{ A = \"2\", B = \"3\" }"},
      {{"b=1", "B=2", "_=3", "\xc3\xa9=4"}, "{ B = \"2\", _ = \"3\", b = \"1\", \"\xc3\xa9\" = \"4\" }"},
      {{"Q=\"quoted\"\n"}, "{ Q = \"\\\"quoted\\\"\\n\" }"},
      {{"A=1", "A", "B"}, "--env must be K=V, got 'A'"},
      {{""}, "--env must be K=V, got ''"},
  };
  for (const Case& c : cases) {
    auto table = deza_vezi::edit::env_table(c.args);
    // A failure is compared by its error text, so one expected string covers both outcomes.
    std::string got = table.ok() ? reda_vovu_zira::toml::value_text(*table) : table.error();
    EXPECT_EQ(got, c.table);
    auto map = deza_vezi::edit::parse_env(c.args);
    // Only success or failure is compared for parse_env, not the contents of its map.
    EXPECT_EQ(map.ok(), table.ok());
  }
}

}  // namespace

}  // namespace edit_env_test
