/*
 * Parses a command line against a grammar tree, one LevelParser per level. parse() checks every
 * word after the program name for valid UTF-8, then runs the root level from index 1. A level
 * consumes words until it meets one of its sub-command names, validates itself, and hands the
 * remaining words to a child parser, whose result is attached under the parent's Matches. Help,
 * version and every error stop parsing at once as an Exit (status, stream, text), which emit()
 * writes.
 */
#include "cli/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "cli/help.hpp"

namespace deza_vezi::cli {
namespace {

// Each lead byte gives the count n of continuation bytes, whose low six bits are shifted into cp;
// e.g. C3 A9 gives n = 1 and cp = (0x03 << 6) | 0x29 = 0xE9.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so it must lie inside the string.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// A lone "-" is not an option and is handled as a plain word.
bool looks_like_option(std::string_view s) { return s.size() > 1 && s[0] == '-'; }

// Decimal digits with an optional sign; "-" only for a signed type.
template <typename T>
std::optional<T> parse_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare sign or an empty string is no number.
  if (s.empty()) return std::nullopt;
  if (negative && !std::numeric_limits<T>::is_signed) return std::nullopt;
  // Accumulate the magnitude in 64 bits, refusing anything past the type's range.
  using U = unsigned long long;
  // A negative value may reach one past max, e.g. for int32 the limit is 2147483648, so
  // "-2147483648" is accepted; unsigned types returned above, so the +1 never wraps the uint64
  // maximum.
  const U limit = static_cast<U>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
  U v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<U>(c - '0');
    // Same as v * 10 + d > limit, without overflowing; e.g. uint32, v = 429496729: d = 5 gives
    // (4294967290) / 10 = 429496729, accepted as 4294967295; d = 6 gives 429496728, refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) return static_cast<T>(-static_cast<long long>(v));
  return static_cast<T>(v);
}

// Builds e.g. "[possible values: a, b]" in the declared order.
std::string possible_list(const Arg& a) {
  std::string s = "[possible values: ";
  for (std::size_t i = 0; i < a.possible_values.size(); ++i) {
    if (i) s += ", ";
    s += a.possible_values[i].name;
  }
  return s + "]";
}

// Converts one raw value to the argument's kind, or says why it cannot be.
std::variant<Value, std::string> convert(const Arg& a, std::string_view raw) {
  auto invalid = [&](std::string_view why) {
    return fmt::format("invalid value '{}' for '{}': {}", raw, display_name(a), why);
  };
  // Listed possible values are checked before the kind, so such an argument is stored as its raw
  // string whatever its kind.
  if (!a.possible_values.empty()) {
    for (const auto& pv : a.possible_values)
      if (pv.name == raw) return Value{std::string(raw)};
    return fmt::format("invalid value '{}' for '{}'\n  {}", raw, display_name(a), possible_list(a));
  }
  switch (a.kind) {
    // A flag stores true whatever text it was given.
    case Kind::flag: return Value{true};
    case Kind::count:
      if (auto v = parse_integer<std::uint64_t>(raw)) return Value{*v};
      return invalid("expected a whole number from 0 to 18446744073709551615");
    case Kind::optional_i32:
      if (auto v = parse_integer<std::int32_t>(raw)) return Value{*v};
      return invalid("expected a whole number from -2147483648 to 2147483647");
    case Kind::optional_u32:
      if (auto v = parse_integer<std::uint32_t>(raw)) return Value{*v};
      return invalid("expected a whole number from 0 to 4294967295");
    case Kind::text:
    case Kind::optional_text:
    case Kind::text_list: break;
  }
  return Value{std::string(raw)};
}

// One UTF-8 character starting at s[i], for naming an unknown short option.
std::string_view char_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The byte count comes from the lead byte alone; substr clamps it at the end of the string.
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  return s.substr(i, n);
}

// Parses the words of one grammar level starting at `begin`. It holds a reference to the caller's
// word vector, which must outlive it; `positionals_` lists the indexes of positional arguments in
// declaration order, and `seen_` has one slot per argument of the node.
class LevelParser {
 public:
  LevelParser(const Node& node, std::string path, const std::vector<std::string>& args, std::size_t begin,
              HelpWidths widths)
      : node_(node), path_(std::move(path)), args_(args), begin_(begin), widths_(widths), seen_(node.args.size()) {
    for (std::size_t k = 0; k < node.args.size(); ++k)
      if (node.args[k].positional()) positionals_.push_back(k);
  }

  // Words are tried in this order: "--" (once) switches to trailing mode where every word is
  // positional; "--x" is a long option; "-x" is short options; at a level with sub-commands,
  // "help" or a command name; else the next positional. Options of this level must therefore come
  // before the sub-command name.
  Outcome run() {
    for (std::size_t i = begin_; i < args_.size(); ++i) {
      const std::string& tok = args_[i];
      if (!trailing_ && tok == "--") {
        trailing_ = true;
        continue;
      }
      std::optional<Exit> stop;
      if (!trailing_ && tok.size() > 2 && tok.starts_with("--")) {
        stop = long_option(i);
      } else if (!trailing_ && looks_like_option(tok)) {
        stop = short_options(i);
      } else if (!trailing_ && !node_.commands.empty()) {
        if (tok == "help") return help_command(i + 1);
        if (const Node* c = node_.find_command(tok)) {
          // This level is validated and its defaults are filled before the child parses the rest.
          if (auto e = finish(true)) return std::move(*e);
          LevelParser child(*c, path_ + " " + c->name, args_, i + 1, widths_);
          auto out = child.run();
          if (auto* e = std::get_if<Exit>(&out)) return std::move(*e);
          matches_.set_command(c->name, std::move(std::get<Matches>(out)));
          return std::move(matches_);
        }
        // With no positional slot left, an unknown word at a group level is reported as an
        // unrecognized subcommand.
        if (next_positional_ >= positionals_.size()) return error(fmt::format("unrecognized subcommand '{}'", tok));
        stop = positional(tok);
      } else {
        stop = positional(tok);
      }
      if (stop) return std::move(*stop);
    }
    if (auto e = finish(false)) return std::move(*e);
    return std::move(matches_);
  }

 private:
  Exit error(std::string_view message) const { return usage_error(node_, path_, message); }

  Exit help() const { return page(node_, path_); }

  // A help page: on stdout, or on stderr with status 2 when no command was given.
  Exit page(const Node& node, std::string_view path, bool as_error = false) const {
    if (as_error) return Exit{2, Exit::Stream::err, render_help(node, path, widths_.err)};
    return Exit{0, Exit::Stream::out, render_help(node, path, widths_.out)};
  }

  Exit version() const {
    return Exit{0, Exit::Stream::out, fmt::format("{} {}\n", node_.name, node_.version)};
  }

  // The tip appears only while a positional slot remains, since only then would `-- word` place
  // the word.
  Exit unexpected(std::string_view tok) const {
    std::string msg = fmt::format("unexpected argument '{}' found", tok);
    if (next_positional_ < positionals_.size())
      msg += fmt::format("\n\n  tip: to pass '{}' as a value, use '-- {}'", tok, tok);
    return error(msg);
  }

  // Takes the value of the option at args_[i] from the next word.
  std::optional<std::string_view> next_value(std::size_t& i, const Arg& a) const {
    if (i + 1 < args_.size() && (a.allow_hyphen_values || !looks_like_option(args_[i + 1]))) return args_[++i];
    return std::nullopt;
  }

  // A non-repeatable argument used twice is rejected; `order` is overwritten on each use, so it
  // records the last use. With split_commas, "a,b," is stored as "a", "b" and "" in that order,
  // each converted on its own; a piece that fails to convert ends parsing.
  std::optional<Exit> record(std::size_t k, std::string_view raw) {
    const Arg& a = node_.args[k];
    if (!a.repeatable() && seen_[k].count > 0)
      return error(fmt::format("the argument '{}' cannot be used multiple times", display_name(a)));
    seen_[k].count++;
    seen_[k].order = order_++;
    if (a.kind == Kind::flag) {
      matches_.add(a.id, true);
      return std::nullopt;
    }
    auto store = [&](std::string_view piece) -> std::optional<Exit> {
      auto v = convert(a, piece);
      if (auto* why = std::get_if<std::string>(&v)) return error(*why);
      matches_.add(a.id, std::move(std::get<Value>(v)));
      return std::nullopt;
    };
    if (!a.split_commas) return store(raw);
    while (true) {
      auto comma = raw.find(',');
      if (auto e = store(raw.substr(0, comma))) return e;
      if (comma == std::string_view::npos) return std::nullopt;
      raw.remove_prefix(comma + 1);
    }
  }

  // The body splits at the first '=', so `--env=K=V` gives the value "K=V". `--help` is handled at
  // every level, `--version` only when the node has a version.
  std::optional<Exit> long_option(std::size_t& i) {
    std::string_view body = std::string_view(args_[i]).substr(2);
    auto eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> inline_value;
    if (eq != std::string_view::npos) inline_value = body.substr(eq + 1);
    auto no_value_expected = [&](std::string_view shown) {
      return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value, shown));
    };
    if (name == "help") {
      if (inline_value) return no_value_expected("--help");
      return help();
    }
    if (name == "version" && !node_.version.empty()) {
      if (inline_value) return no_value_expected("--version");
      return version();
    }
    for (std::size_t k = 0; k < node_.args.size(); ++k) {
      const Arg& a = node_.args[k];
      if (a.positional() || a.long_name != name) continue;
      if (!a.takes_value()) {
        if (inline_value) return no_value_expected(display_name(a));
        return record(k, {});
      }
      if (inline_value) return record(k, *inline_value);
      if (auto v = next_value(i, a)) return record(k, *v);
      return error(fmt::format("a value is required for '{}' but none was supplied", display_name(a)));
    }
    return unexpected(std::string("--") + std::string(name));
  }

  // Bundled letters are read left to right: each flag is recorded and the scan moves on, while the
  // first letter that takes a value consumes the rest of the word ("-n5" or "-n=5") or else the
  // next word. 'h' shows help even in the middle of a bundle.
  std::optional<Exit> short_options(std::size_t& i) {
    std::string_view tok = args_[i];
    for (std::size_t j = 1; j < tok.size();) {
      char c = tok[j];
      if (c == 'h') return help();
      if (c == 'V' && !node_.version.empty()) return version();
      std::optional<std::size_t> found;
      for (std::size_t k = 0; k < node_.args.size(); ++k)
        if (node_.args[k].short_name != 0 && node_.args[k].short_name == c) found = k;
      if (!found) return unexpected(std::string("-") + std::string(char_at(tok, j)));
      const Arg& a = node_.args[*found];
      if (!a.takes_value()) {
        if (j + 1 < tok.size() && tok[j + 1] == '=')
          return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", tok.substr(j + 2),
                                   display_name(a)));
        if (auto e = record(*found, {})) return e;
        ++j;
        continue;
      }
      std::string_view rest = tok.substr(j + 1);
      if (!rest.empty()) {
        if (rest.front() == '=') rest.remove_prefix(1);
        return record(*found, rest);
      }
      if (auto v = next_value(i, a)) return record(*found, *v);
      return error(fmt::format("a value is required for '{}' but none was supplied", display_name(a)));
    }
    return std::nullopt;
  }

  std::optional<Exit> positional(std::string_view tok) {
    if (next_positional_ >= positionals_.size()) return unexpected(tok);
    std::size_t k = positionals_[next_positional_];
    // A repeatable positional keeps its slot, so it takes every later positional word.
    if (!node_.args[k].repeatable()) ++next_positional_;
    return record(k, tok);
  }

  // `help [COMMAND]...`: the help page of the named command, on stdout.
  Exit help_command(std::size_t from) const {
    const Node* target = &node_;
    std::string path = path_;
    for (std::size_t k = from; k < args_.size(); ++k) {
      const std::string& name = args_[k];
      if (name == "-h" || name == "--help") return page(help_command_node(), path_ + " help");
      if (name == "help" && !target->commands.empty()) return page(help_command_node(), path + " help");
      const Node* c = target->find_command(name);
      if (c == nullptr)
        return usage_error(help_command_node(), path_ + " help", fmt::format("unrecognized subcommand '{}'", name));
      target = c;
      path += " " + c->name;
    }
    return page(*target, path);
  }

  // Checks what only the whole level can show and fills in flags and defaults.
  std::optional<Exit> finish(bool command_chosen) {
    // `begin_` past the end means no words were given at this level.
    if (node_.help_when_empty && begin_ >= args_.size())
      return page(node_, path_, true);

    std::vector<std::size_t> given;
    for (std::size_t k = 0; k < node_.args.size(); ++k)
      if (seen_[k].count > 0) given.push_back(k);
    // Sorting by last use makes a conflict message name the argument used earlier first; a
    // conflict listed on either side counts.
    std::sort(given.begin(), given.end(), [&](auto x, auto y) { return seen_[x].order < seen_[y].order; });
    auto lists = [&](const Arg& a, const Arg& b) {
      return std::find(a.conflicts_with.begin(), a.conflicts_with.end(), b.id) != a.conflicts_with.end();
    };
    for (std::size_t x = 0; x < given.size(); ++x)
      for (std::size_t y = x + 1; y < given.size(); ++y) {
        const Arg& a = node_.args[given[x]];
        const Arg& b = node_.args[given[y]];
        if (lists(a, b) || lists(b, a))
          return error(fmt::format("the argument '{}' cannot be used with '{}'", display_name(a), display_name(b)));
      }

    std::string missing;
    auto check_required = [&](bool positional_pass) {
      for (std::size_t k = 0; k < node_.args.size(); ++k) {
        const Arg& a = node_.args[k];
        // Arguments with a default are never reported missing; options are listed before
        // positionals.
        if (a.positional() != positional_pass || !a.required || seen_[k].count > 0 || !a.default_value.empty())
          continue;
        missing += "\n  " + display_name(a);
      }
    };
    check_required(false);
    check_required(true);
    if (!missing.empty()) return error("the following required arguments were not provided:" + missing);

    // Unused flags get false and unused arguments with a default get the converted default; other
    // unused arguments get no entry, so Reader sees them as absent.
    for (std::size_t k = 0; k < node_.args.size(); ++k) {
      const Arg& a = node_.args[k];
      if (seen_[k].count > 0) continue;
      if (a.kind == Kind::flag) {
        matches_.add(a.id, false);
      } else if (!a.default_value.empty()) {
        auto v = convert(a, a.default_value);
        if (auto* why = std::get_if<std::string>(&v)) return error(*why);
        matches_.add(a.id, std::move(std::get<Value>(v)));
      }
    }

    // `help` is appended because the automatic help sub-command is accepted at every group level.
    if (node_.requires_command && !command_chosen) {
      std::string names;
      for (const auto& c : node_.commands) names += c.name + ", ";
      names += "help";
      return error(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", path_, names));
    }
    return std::nullopt;
  }

  struct Seen {
    int count = 0;
    std::size_t order = 0;
  };

  const Node& node_;
  std::string path_;
  const std::vector<std::string>& args_;
  std::size_t begin_;
  HelpWidths widths_;
  std::vector<Seen> seen_;
  std::vector<std::size_t> positionals_;
  std::size_t next_positional_ = 0;
  std::size_t order_ = 0;
  bool trailing_ = false;
  Matches matches_;
};

}  // namespace

// Keeps the text after the last '/', e.g. "/usr/bin/dv" gives "dv"; an empty result falls back to
// the given name.
std::string program_name(std::string_view argv0, std::string_view fallback) {
  auto slash = argv0.rfind('/');
  if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  return std::string(argv0.empty() ? fallback : argv0);
}

// Usage errors exit with status 2 on stderr and show the level's usage line.
Exit usage_error(const Node& node, std::string_view path, std::string_view message) {
  return Exit{2, Exit::Stream::err,
              fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                          usage_line(node, path))};
}

Outcome parse(const Node& root, const std::vector<std::string>& args, HelpWidths widths) {
  // args[0] only names the program; parsing starts at index 1.
  std::string path = program_name(args.empty() ? std::string_view{} : std::string_view(args[0]), root.name);
  for (std::size_t i = 1; i < args.size(); ++i)
    if (!valid_utf8(args[i])) return usage_error(root, path, "invalid UTF-8 was detected in one or more arguments");
  LevelParser top(root, std::move(path), args, 1, widths);
  return top.run();
}

// Flushes so the text is out before the caller exits with the returned status.
int emit(const Exit& exit) {
  std::FILE* f = exit.stream == Exit::Stream::out ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), f);
  std::fflush(f);
  return exit.status;
}

}  // namespace deza_vezi::cli
