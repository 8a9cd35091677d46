#include "cli/help.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <vector>

namespace deza_vezi::cli {
namespace {

struct Row {
  std::string left;
  std::string right;
};

// Display width of UTF-8 text: one column per code point.
std::size_t width(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The byte length of the first `cols` code points of `s` (all of it when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t cols) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size(); ++n) {
    if (n == cols) break;
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Appends one line of text (no newline in it) to `out`, whose cursor stands at
// column `col`. With `wrap` the text is broken at blanks so that no line passes
// `wrap` columns: each line it begins starts with `indent` blanks, and the
// blanks where it breaks are dropped. A word longer than a whole line begins a
// line and is cut where lines end. Without `wrap` the text is appended as it is.
void append_wrapped(std::string& out, std::string_view text, std::size_t col, std::size_t indent, std::size_t wrap) {
  if (wrap == 0) {
    out += text;
    return;
  }
  bool placed = false;  // a word stands on the current line
  bool broke = false;   // the current line was begun here
  auto new_line = [&] {
    out += '\n';
    out.append(indent, ' ');
    col = indent;
    placed = false;
    broke = true;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t word_at = std::min(text.find_first_not_of(' ', pos), text.size());
    const std::size_t word_end = std::min(text.find(' ', word_at), text.size());
    const std::string_view blanks = text.substr(pos, word_at - pos);
    std::string_view word = text.substr(word_at, word_end - word_at);
    pos = word_end;
    if (placed && col + width(blanks) + width(word) > wrap) new_line();
    // Blanks stay, except where a line begun here would start with them.
    if ((placed || !broke) && (!word.empty() || col + width(blanks) <= wrap)) {
      out += blanks;
      col += width(blanks);
    }
    while (col + width(word) > wrap) {
      if (col < wrap) {
        const std::size_t cut = prefix_bytes(word, wrap - col);
        out += word.substr(0, cut);
        word.remove_prefix(cut);
      } else if (col == indent) {
        break;  // no line is wide enough: let it run over
      }
      new_line();
    }
    out += word;
    col += width(word);
    placed = placed || !word.empty();
  }
}

void section(std::string& out, std::string_view title, const std::vector<Row>& rows, std::size_t wrap) {
  if (rows.empty()) return;
  std::size_t w = 0;
  for (const auto& r : rows) w = std::max(w, width(r.left));
  out += '\n';
  out += title;
  out += ":\n";
  const std::string indent(2 + w + 2, ' ');
  for (const auto& r : rows) {
    std::string line = "  " + r.left;
    if (!r.right.empty()) {
      line.append(w - width(r.left) + 2, ' ');
      // Continuation lines of the right column line up under its first line.
      std::string_view rest = r.right;
      bool first = true;
      while (true) {
        auto nl = rest.find('\n');
        auto piece = rest.substr(0, nl);
        if (!first) {
          line += '\n';
          if (!piece.empty()) line += indent;
        }
        append_wrapped(line, piece, indent.size(), indent.size(), wrap);
        first = false;
        if (nl == std::string_view::npos) break;
        rest = rest.substr(nl + 1);
      }
    }
    out += line;
    out += '\n';
  }
}

std::string describe(const Arg& a) {
  std::string s(a.help);
  auto append = [&](std::string_view extra) {
    if (!s.empty()) s += ' ';
    s += extra;
  };
  if (!a.default_value.empty()) append("[default: " + std::string(a.default_value) + "]");
  if (!a.possible_values.empty()) {
    bool any_help = std::any_of(a.possible_values.begin(), a.possible_values.end(),
                                [](const PossibleValue& v) { return !v.help.empty(); });
    if (!any_help) {
      std::string list = "[possible values: ";
      for (std::size_t i = 0; i < a.possible_values.size(); ++i) {
        if (i) list += ", ";
        list += a.possible_values[i].name;
      }
      append(list + "]");
    } else {
      std::size_t w = 0;
      for (const auto& v : a.possible_values) w = std::max(w, width(v.name) + 1);
      s += s.empty() ? "Possible values:" : "\nPossible values:";
      for (const auto& v : a.possible_values) {
        s += "\n- ";
        s += v.name;
        s += ':';
        if (!v.help.empty()) {
          s.append(w - width(v.name), ' ');
          s += v.help;
        }
      }
    }
  }
  return s;
}

std::string option_left(const Arg& a) {
  std::string s;
  if (a.short_name != 0) {
    s += '-';
    s += a.short_name;
    s += a.long_name.empty() ? "" : ", ";
  } else {
    s += "    ";
  }
  if (!a.long_name.empty()) s += "--" + a.long_name;
  if (a.takes_value()) s += " <" + a.value_name + ">";
  return s;
}

}  // namespace

const Node& help_command_node() {
  static const Node node = [] {
    Node n("help", help_command_about);
    Arg a = positional("command", Kind::text_list, "Print help for the subcommand(s)");
    n.arg(std::move(a));
    return n;
  }();
  return node;
}

std::string display_name(const Arg& a) {
  if (a.positional()) {
    std::string s = (a.required ? "<" : "[") + a.value_name + (a.required ? ">" : "]");
    if (a.repeatable()) s += "...";
    return s;
  }
  std::string s = a.long_name.empty() ? std::string{'-', a.short_name} : "--" + a.long_name;
  if (a.takes_value()) s += " <" + a.value_name + ">";
  return s;
}

std::string usage_line(const Node& node, std::string_view path) {
  std::string s(path);
  bool optional_options = std::any_of(node.args.begin(), node.args.end(),
                                      [](const Arg& a) { return !a.positional() && !a.required; });
  if (optional_options) s += " [OPTIONS]";
  for (const auto& a : node.args)
    if (!a.positional() && a.required) s += " " + display_name(a);
  for (const auto& a : node.args)
    if (a.positional()) s += " " + display_name(a);
  if (!node.commands.empty()) s += node.requires_command ? " <COMMAND>" : " [COMMAND]";
  return s;
}

std::size_t help_width(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  if (ws.ws_col == 0) return max_help_width;
  return std::clamp<std::size_t>(ws.ws_col, min_help_width, max_help_width);
}

std::string render_help(const Node& node, std::string_view path, std::size_t wrap) {
  std::string out;
  if (!node.about.empty()) {
    std::string_view rest = node.about;
    for (bool first = true;; first = false) {
      const auto nl = rest.find('\n');
      if (!first) out += '\n';
      append_wrapped(out, rest.substr(0, nl), 0, 0, wrap);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    out += "\n\n";
  }
  constexpr std::string_view usage = "Usage: ";
  out += usage;
  // A long usage line goes on under the program's name.
  append_wrapped(out, usage_line(node, path), usage.size(), usage.size(), wrap);
  out += '\n';

  std::vector<Row> commands;
  for (const auto& c : node.commands) commands.push_back({c.name, std::string(c.about)});
  if (!node.commands.empty()) commands.push_back({"help", std::string(help_command_about)});
  section(out, "Commands", commands, wrap);

  std::vector<Row> arguments;
  for (const auto& a : node.args)
    if (a.positional()) arguments.push_back({display_name(a), describe(a)});
  section(out, "Arguments", arguments, wrap);

  std::vector<Row> options;
  for (const auto& a : node.args)
    if (!a.positional()) options.push_back({option_left(a), describe(a)});
  options.push_back({"-h, --help", "Print help"});
  if (!node.version.empty()) options.push_back({"-V, --version", "Print version"});
  section(out, "Options", options, wrap);
  return out;
}

}  // namespace deza_vezi::cli
