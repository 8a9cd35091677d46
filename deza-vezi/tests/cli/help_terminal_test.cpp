// Help pages fit the terminal they are shown on: the program on
// pseudo-terminals of several widths wraps its longest pages at blanks, each
// continuation under the column its text began in, and piped it prints them
// exactly as written; every page of the grammar laid out at those widths too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/help.hpp"
#include "pty_support.hpp"
#include "support.hpp"
#include "testkit/testkit.hpp"

namespace help_terminal_test {

namespace {

using deza_vezi::cli_test::joined;

// The pages with the longest lines.
const std::vector<std::vector<std::string>> kLongPages = {
    {}, {"pair"}, {"run"}, {"acp", "add"}, {"service", "install"}};

std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" \n", at)) != std::string::npos) {
    const auto end = text.find_first_of(" \n", at);
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The column the text of a row begins in: after the run of blanks that ends
// its left column.
std::size_t text_column(const std::string& row) {
  const auto gap = row.find("  ", 2);
  if (gap == std::string::npos) return 0;
  const auto text = row.find_first_not_of(' ', gap);
  return text == std::string::npos ? 0 : columns(std::string_view(row).substr(0, text));
}

// Checks that `wrapped` is `page` laid out in `width` columns: no line is
// wider, the words are the same in the same order, and each line of the page
// goes on over lines that begin exactly at the column its text began in (0
// above the usage line, under the name in it, the text column in a section).
void expect_wrapped(const std::string& page, const std::string& wrapped, std::size_t width, const std::string& what) {
  SCOPED_TRACE(what + " at " + std::to_string(width) + " columns");
  EXPECT_EQ(words_of(wrapped), words_of(page));
  const auto out = lines_of(wrapped);
  for (const auto& line : out) EXPECT_LE(columns(line), width) << line;
  // The column each line of the page goes on in.
  const auto in = lines_of(page);
  std::vector<std::size_t> indents(in.size(), 0);
  std::size_t indent = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i].starts_with("Usage: ")) indent = 7;
    // A section: its rows' text column, read from a row that begins at column 2.
    if (in[i].ends_with(":") && in[i].find(' ') == std::string::npos) {
      indent = 0;
      for (std::size_t j = i + 1; j < in.size() && !in[j].empty() && indent == 0; ++j)
        if (in[j].size() > 2 && in[j][2] != ' ') indent = text_column(in[j]);
    }
    indents[i] = indent;
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string& line = in[i];
    indent = indents[i];
    ASSERT_LT(k, out.size()) << "the wrapped page ends before: " << line;
    // The first line of each is where the page's line begins ...
    const std::string& first = out[k++];
    ASSERT_TRUE(line.starts_with(first)) << "[" << first << "] begins [" << line << "]";
    std::string rest = line.substr(first.size());
    rest.erase(0, rest.find_first_not_of(' ') == std::string::npos ? rest.size() : rest.find_first_not_of(' '));
    // ... and the rest follows, each line at the continuation column.
    while (!rest.empty()) {
      ASSERT_LT(k, out.size()) << "the wrapped page ends within: " << line;
      const std::string& next = out[k++];
      ASSERT_EQ(next.substr(0, indent), std::string(indent, ' ')) << next;
      ASSERT_NE(next.size(), indent) << "an empty continuation of: " << line;
      ASSERT_NE(next[indent], ' ') << next;
      const std::string piece = next.substr(indent);
      ASSERT_TRUE(rest.starts_with(piece)) << "[" << piece << "] goes on [" << rest << "]";
      rest.erase(0, piece.size());
      rest.erase(0, rest.find_first_not_of(' ') == std::string::npos ? rest.size() : rest.find_first_not_of(' '));
    }
  }
  EXPECT_EQ(k, out.size());
}

// The page as the parser writes it when nothing wraps it.
std::string unwrapped(const std::vector<std::string>& words) {
  auto w = words;
  w.push_back("--help");
  auto exit = deza_vezi::cli_test::parse_exit(w);
  return exit ? exit->text : std::string();
}

std::vector<std::string> help_argv(const std::vector<std::string>& words) {
  std::vector<std::string> argv{testkit::program_path()};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.push_back("--help");
  return argv;
}

// `deza-vezi WORDS --help` on a terminal that is `cols` columns wide.
std::string on_terminal(const std::vector<std::string>& words, unsigned short cols) {
  auto argv = help_argv(words);
  struct winsize size {};
  size.ws_row = 40;
  size.ws_col = cols;
  pty_test::OnPty child(
      [&] {
        auto args = testkit::c_array(argv);
        ::execv(args[0], args.data());
        return 127;
      },
      true, size);
  EXPECT_TRUE(child.started());
  std::string text = child.all_text();
  EXPECT_EQ(child.wait_exit(), 0) << joined(words);
  return text;
}

TEST(HelpOnATerminal, LongPagesWrapToTheTerminalAndStayAsWrittenWhenPiped) {
  for (const auto& words : kLongPages) {
    const std::string page = unwrapped(words);
    std::size_t widest = 0;
    for (const auto& line : lines_of(page)) widest = std::max(widest, columns(line));
    EXPECT_GT(widest, 100u) << joined(words);

    // Piped: exactly the page.
    const auto piped = testkit::run(help_argv(words));
    EXPECT_EQ(piped.status, 0) << joined(words);
    EXPECT_EQ(piped.out, page) << joined(words);

    for (unsigned short cols : {80, 100}) {
      const std::string shown = on_terminal(words, cols);
      EXPECT_GT(lines_of(shown).size(), lines_of(page).size()) << joined(words);
      expect_wrapped(page, shown, cols, joined(words));
    }
    // Wider terminals get 100 columns, narrower ones 60.
    EXPECT_EQ(on_terminal(words, 250), on_terminal(words, 100)) << joined(words);
    EXPECT_EQ(on_terminal(words, 30), on_terminal(words, 60)) << joined(words);
  }
}

// Every page of the grammar laid out at the widths a terminal may have, with
// `help PATH` alike.
TEST(HelpOnATerminal, EveryPageLaysOutAtEachWidth) {
  const deza_vezi::cli::Node grammar = deza_vezi::Cli::grammar();
  std::function<void(const deza_vezi::cli::Node&, std::vector<std::string>)> walk =
      [&](const deza_vezi::cli::Node& node, std::vector<std::string> path) {
        const std::string page = unwrapped(path);
        for (std::size_t width : {80u, 100u}) {
          auto args = deza_vezi::cli_test::argv_of(path);
          args.push_back("--help");
          auto line = deza_vezi::parse_command_line(args, {width, width});
          ASSERT_TRUE(std::holds_alternative<deza_vezi::cli::Exit>(line)) << joined(path);
          expect_wrapped(page, std::get<deza_vezi::cli::Exit>(line).text, width, joined(path));
        }
        for (const auto& sub : node.commands) {
          auto next = path;
          next.push_back(sub.name);
          walk(sub, next);
        }
      };
  walk(grammar, {});
}

}  // namespace

}  // namespace help_terminal_test
