// Golden files for the document edits: each case under fixtures/toml/edits is
// NAME.before.toml, NAME.edit (one operation a line) and NAME.after.toml, the
// exact bytes the operations must leave.
//
// Operations ("." is the root table; tables are dotted keys with [i] indices):
//   set TABLE KEY = VALUE          remove TABLE KEY
//   append TABLE ARRAY = {TABLE}   remove_table TABLE ARRAY INDEX
//   replace TABLE ARRAY = [{..}]   render TABLE   (the document becomes the table's rendering)
//   fail OPERATION...              (the operation must fail and change nothing)
//
// DEZA_VEZI_TOML_REGOLD=1 rewrites the .after files (review them by eye).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support.hpp"
#include "testkit/testkit.hpp"
#include "toml/document.hpp"

namespace edit_golden_test {

using namespace reda_vovu_zira;
using namespace reda_vovu_zira::toml;

namespace {

Path parse_path(const std::string& text) {
  Path path;
  if (text == ".") return path;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, '.');) {
    Step step;
    auto bracket = part.find('[');
    step.key = part.substr(0, bracket);
    if (bracket != std::string::npos) step.index = std::stoul(part.substr(bracket + 1));
    path.push_back(step);
  }
  return path;
}

Value parse_value(const std::string& text) {
  auto doc = Document::parse("v = " + text + "\n");
  EXPECT_TRUE(doc.ok()) << text << "\n" << (doc.ok() ? "" : doc.error());
  return doc.ok() ? *doc->get({}, "v") : Value();
}

// Runs one operation line; the error text when it fails.
Status run(Document& doc, const std::string& line) {
  std::istringstream in(line);
  std::string op, table, name;
  in >> op >> table >> name;
  std::string rest;
  std::getline(in, rest);
  auto eq = rest.find('=');
  std::string value = eq == std::string::npos ? "" : rest.substr(eq + 1);
  if (op == "set") return doc.set(parse_path(table), name, parse_value(value));
  if (op == "remove") {
    auto r = doc.remove(parse_path(table), name);
    if (!r) return std::move(r).take_error();
    return *r ? Status{} : Status{fail("nothing removed")};
  }
  if (op == "append") return doc.append_table(parse_path(table), name, parse_value(value));
  if (op == "remove_table") return doc.remove_table(parse_path(table), name, std::stoul(rest));
  if (op == "replace") {
    Value arr = parse_value(value);
    return doc.replace_tables(parse_path(table), name, arr.items());
  }
  if (op == "render") {
    auto r = doc.render_table(parse_path(table));
    if (!r) return std::move(r).take_error();
    auto re = Document::parse(*r);
    if (!re) return fail("the rendering does not parse: {}", re.error());
    doc = std::move(*re);
    return {};
  }
  return fail("unknown operation '{}'", op);
}

}  // namespace

TEST(TomlEditGolden, EveryCaseLeavesTheExpectedBytes) {
  auto dir = toml_test::fixtures() / "edits";
  auto scripts = toml_test::files_in(dir, ".edit");
  ASSERT_GE(scripts.size(), 15u);
  const bool regold = std::getenv("DEZA_VEZI_TOML_REGOLD") != nullptr;
  for (const auto& script : scripts) {
    std::string name = script.stem().string();
    SCOPED_TRACE(name);
    auto doc = Document::parse(testkit::read_file(dir / (name + ".before.toml")));
    ASSERT_TRUE(doc.ok()) << doc.error();
    std::istringstream lines(testkit::read_file(script));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("fail ", 0) == 0) {
        std::string before = doc->render();
        auto st = run(*doc, line.substr(5));
        EXPECT_FALSE(st.ok()) << line;
        EXPECT_EQ(doc->render(), before) << line;
        continue;
      }
      auto st = run(*doc, line);
      ASSERT_TRUE(st.ok()) << line << ": " << st.error();
    }
    auto after = dir / (name + ".after.toml");
    if (regold) testkit::write_file(after, doc->render());
    EXPECT_EQ(doc->render(), testkit::read_file(after));
  }
}

}  // namespace edit_golden_test
