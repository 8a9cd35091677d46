// The TOML 1.0 reader behind Document: one pass over the text that builds the
// values and records the layout (statements, sections, key spans).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>

#include "toml/access.hpp"
#include "toml/layout.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::toml::detail {

namespace {

// Carries an error out of any depth of the parse as an exception; parse turns it into a Failure,
// with the span as a byte range of the text.
struct Fail {
  Span span;
  std::string message;
};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A key made only of digits is bare too, and 1.2 written as a key is read as the two parts 1 and 2
// split at the dot.
constexpr bool is_bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}
// Blanks only: line breaks are never whitespace here, so each caller deals with them itself.
constexpr bool is_ws(char c) { return c == ' ' || c == '\t'; }
// Control characters that no string or comment may hold raw (tab is allowed).
constexpr bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Room made for the keys of a table that gets a header: most have a few.
constexpr std::size_t kTypicalKeys = 8;

// Narrows an offset to the 32-bit spans; parse rejects texts of UINT32_MAX bytes or more first, so
// offsets up to the text's end fit.
std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// Gregorian rule: 1900 is not a leap year (divisible by 100 but not by 400), 2000 is.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m from 1 to 12; date_time tests the month range earlier in the same condition, so this is
// only reached with a valid month.
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Builds values under out_.root and the layout tables of out_ in one left-to-right pass with pos_
// as the only cursor; every error throws Fail, so out_ can hold a partial result when parsing
// fails.
class Parser {
 public:
  // Values that allocate here use the same memory resource as out.stmts.
  Parser(std::string_view s, Layout& out) : s_(s), n_(s.size()), out_(out), mem_(out.stmts.get_allocator().resource()) {}

  // Each loop turn handles one line: blank, comment, table header or key/value pair; blank and
  // comment-only lines make no Stmt, so their text lies between the line spans of the recorded
  // statements.
  void run() {
    // Checking the encoding up front lets the rest of the parser work byte by byte without
    // decoding sequences.
    if (std::size_t bad = utf8::first_invalid(s_); bad != std::string_view::npos) fail(bad, bad + 1, "invalid UTF-8");
    // Reserving by the number of lines saves the growth copies of the two
    // largest vectors; pages of the reserve that are never written cost nothing.
    std::size_t lines = static_cast<std::size_t>(std::count(s_.begin(), s_.end(), '\n')) + 1;
    out_.stmts.reserve(lines);
    out_.parts.reserve(lines + lines / 2);
    scratch_.reserve(static_cast<std::size_t>(kMaxDepth) + 2);
    // One table per nesting depth 0 to kMaxDepth plus a spare; value refuses depths above
    // kMaxDepth, so array and inline_table never index past this.
    for (int d = 0; d < kMaxDepth + 2; ++d) scratch_.push_back(Access::make(Kind::table, Origin::value, Span{}, mem_));
    // Section 0 is the root section: the key/value lines before the first header.
    out_.sections.push_back(Section{});
    current_ = &out_.root;
    while (pos_ < n_) {
      // A statement's line span starts here, before its leading blanks, and ends after its line
      // break or at the end of the text.
      std::size_t line_begin = pos_;
      skip_ws();
      if (pos_ >= n_) break;
      char c = s_[pos_];
      if (c == '\n' || c == '\r') {
        eat_newline();
        continue;
      }
      if (c == '#') {
        skip_comment();
        if (pos_ < n_) eat_newline();
        continue;
      }
      Stmt st;
      st.lines.begin = u32(line_begin);
      if (c == '[') {
        header(st);
      } else if (is_bare(c) || c == '"' || c == '\'') {
        keyval(st);
      } else {
        fail_at(pos_, "expected a key, a table header or a comment");
      }
      // Any text after the statement other than a comment and a line break fails here, e.g. a = 1
      // b = 2.
      end_statement();
      st.lines.end = u32(pos_);
      out_.stmts.push_back(st);
      // Each statement widens the latest section, so a section's end is one past the index of its
      // last statement.
      out_.sections.back().end = u32(out_.stmts.size());
    }
    // The line-ending style is judged from the first line break only; a text without any line
    // break is taken as not CRLF.
    std::size_t nl = s_.find('\n');
    out_.crlf = nl != std::string_view::npos && nl > 0 && s_[nl - 1] == '\r';
  }

 private:
  // The end is clamped to between b and the text's end, so a span such as pos_ + 1 at the end of
  // input stays within the text.
  [[noreturn]] void fail(std::size_t b, std::size_t e, std::string message) {
    throw Fail{Span{u32(b), u32(std::max(b, std::min(e, n_)))}, std::move(message)};
  }
  [[noreturn]] void fail_at(std::size_t p, std::string message) { fail(p, p + 1, std::move(message)); }

  std::string_view name(const KeyPart& part) const { return out_.name(s_, part); }

  // Joins the names of parts first to first + count - 1 with dots for error messages: parts a, b,
  // c with first 0 and count 2 give a.b.
  template <typename Parts>
  std::string dotted(const Parts& parts, std::size_t first, std::size_t count) const {
    std::string out;
    for (std::size_t i = first; i < first + count; ++i) {
      if (i > first) out += '.';
      out += name(parts[i]);
    }
    return out;
  }

  // Returns '\0' past the end, so callers can look ahead without a bounds check.
  char peek(std::size_t off = 0) const { return pos_ + off < n_ ? s_[pos_ + off] : '\0'; }
  // substr stops at the text's end, so a match cut off by the end is simply false.
  bool starts(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }

  void skip_ws() {
    while (pos_ < n_ && is_ws(s_[pos_])) ++pos_;
  }

  // At '#': the comment up to (not including) its line break.
  void skip_comment() {
    // Starts past '#' and leaves pos_ on the line break, for the caller to consume, or at the end
    // of the text.
    ++pos_;
    while (pos_ < n_) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '\n' || c == '\r') return;
      if (is_control(c)) fail_at(pos_, fmt::format("control character U+{:04X} is not allowed in a comment", c));
      ++pos_;
    }
  }

  // At '\n' or '\r': one line break ("\n" or "\r\n").
  void eat_newline() {
    if (s_[pos_] == '\r') {
      // A lone CR is refused rather than taken as a line break.
      if (peek(1) != '\n') fail_at(pos_, "a carriage return must be followed by a line feed");
      ++pos_;
    }
    ++pos_;
  }

  // Finishes a statement: trailing blanks, an optional comment, then one line break or the end of
  // the text.
  void end_statement() {
    skip_ws();
    if (pos_ < n_ && s_[pos_] == '#') skip_comment();
    if (pos_ >= n_) return;
    char c = s_[pos_];
    if (c == '\n' || c == '\r') {
      eat_newline();
      return;
    }
    fail_at(pos_, "expected a line break after the statement");
  }

  // Whitespace, line breaks and comments inside an array.
  void skip_array_space() {
    while (pos_ < n_) {
      char c = s_[pos_];
      if (is_ws(c)) {
        ++pos_;
      } else if (c == '\n' || c == '\r') {
        eat_newline();
      } else if (c == '#') {
        skip_comment();
      } else {
        return;
      }
    }
  }

  // ---- keys ----

  template <typename Parts>
  void key_part(Parts& into) {
    // For quoted parts begin is the opening quote, so raw covers the quotes and string errors
    // point at that quote.
    std::size_t begin = pos_;
    char c = peek();
    KeyPart part;
    if (is_bare(c)) {
      while (pos_ < n_ && is_bare(s_[pos_])) ++pos_;
    } else if (c == '"') {
      ++pos_;
      // The decoded name is stored once in quoted_names and part.quoted indexes it; bare parts
      // keep only their raw span.
      part.quoted = u32(out_.quoted_names.size());
      out_.quoted_names.push_back(basic_string(false, begin));
    } else if (c == '\'') {
      ++pos_;
      part.quoted = u32(out_.quoted_names.size());
      out_.quoted_names.push_back(literal_string(false, begin));
    } else {
      fail_at(pos_, "expected a key");
    }
    part.raw = Span{u32(begin), u32(pos_)};
    into.push_back(std::move(part));
  }

  template <typename Parts>
  void key(Parts& into) {
    // Blanks are allowed around each dot, so a . "b" .c gives three parts; a key may have at most
    // kMaxDepth parts, and the error span runs from the key's start to the extra dot.
    std::size_t begin = pos_;
    key_part(into);
    skip_ws();
    for (int parts = 1; peek() == '.'; ++parts) {
      if (parts >= kMaxDepth) fail(begin, pos_, "the key has too many dotted parts");
      ++pos_;
      skip_ws();
      key_part(into);
      skip_ws();
    }
  }

  // ---- statements ----

  void header(Stmt& st) {
    // [[ selects an array of tables; [[a] then fails at the closing check and [a]] at the end of
    // the statement.
    bool array = peek(1) == '[';
    st.kind = array ? StmtKind::array_table : StmtKind::table;
    pos_ += array ? 2 : 1;
    skip_ws();
    st.first_part = u32(out_.parts.size());
    key(out_.parts);
    st.part_count = u32(out_.parts.size() - st.first_part);
    // st.key runs from the first part's start to the last part's end, including the dots and
    // blanks between.
    st.key = Span{out_.parts[st.first_part].raw.begin, out_.parts.back().raw.end};
    if (array ? !starts("]]") : !starts("]"))
      fail_at(pos_, array ? "expected `]]` at the end of the table header" : "expected `]` at the end of the table header");
    pos_ += array ? 2 : 1;

    // The walk starts at the root, not at current_, since a header names its table by the full
    // path.
    Path path;
    Value* t = &out_.root;
    const std::size_t last = st.first_part + st.part_count - 1;
    for (std::size_t i = st.first_part; i <= last; ++i) {
      const KeyPart& part = out_.parts[i];
      const bool is_last = i == last;
      Value* child = Access::find(*t, name(part));
      // For [[a.b]] the last part appends a new element table to array b, which becomes current;
      // the array itself is created, marked explicit, when b is first seen.
      if (is_last && array) {
        if (!child) {
          Value arr = Access::make(Kind::array, Origin::array_of_tables, st.key, mem_);
          Access::explicit_flag(arr) = true;
          child = &Access::add(*t, name(part), part.raw, std::move(arr));
        } else if (!child->is_array_of_tables()) {
          fail(st.key.begin, st.key.end,
               child->is_inline() ? fmt::format("cannot add tables to `{}`: it is an inline value",
                                                dotted(out_.parts, st.first_part, st.part_count))
                                  : fmt::format("`{}` is already defined as a {}",
                                                dotted(out_.parts, st.first_part, st.part_count),
                                                kind_name(child->kind())));
        }
        auto& items = Access::items(*child);
        items.push_back(Access::make(Kind::table, Origin::array_element, st.key, mem_));
        // The path records the index of the element just added: the third [[servers]] header gets
        // index 2.
        path.push_back(Step{std::string(name(part)), items.size() - 1});
        t = &items.back();
        Access::reserve_members(*t, kTypicalKeys);
        break;
      }
      // Missing parts before the last become implicit tables spanning only their key part; the
      // last becomes the header's own table, explicit and spanning the whole key.
      if (!child) {
        Value table = Access::make(Kind::table, is_last ? Origin::header : Origin::implicit, is_last ? st.key : part.raw, mem_);
        Access::explicit_flag(table) = is_last;
        child = &Access::add(*t, name(part), part.raw, std::move(table));
        path.push_back(Step{std::string(name(part)), std::nullopt});
        t = child;
        continue;
      }
      if (child->is_inline()) {
        fail(st.key.begin, st.key.end,
             fmt::format("cannot define `{}`: `{}` is an inline value", dotted(out_.parts, st.first_part, st.part_count),
                         dotted(out_.parts, st.first_part, i - st.first_part + 1)));
      }
      if (child->is_table()) {
        if (is_last) {
          // A table can be opened by a header once: it fails if a header or dotted keys (a section
          // stamp of zero or more) already defined it, e.g. [x] a.b = 1 then [x.a]; an implicit
          // table from an earlier [x.y] becomes explicit under [x].
          if (Access::explicit_flag(*child) || Access::dotted_section(*child) >= 0)
            fail(st.key.begin, st.key.end,
                 fmt::format("table `{}` is defined more than once", dotted(out_.parts, st.first_part, st.part_count)));
          Access::explicit_flag(*child) = true;
          Access::set_origin(*child, Origin::header);
          Access::set_span(*child, st.key);
        }
        path.push_back(Step{std::string(name(part)), std::nullopt});
        t = child;
      } else if (child->is_array_of_tables()) {
        if (is_last)
          fail(st.key.begin, st.key.end,
               fmt::format("`{}` is already an array of tables", dotted(out_.parts, st.first_part, st.part_count)));
        auto& items = Access::items(*child);
        path.push_back(Step{std::string(name(part)), items.size() - 1});
        t = &items.back();
      } else {
        fail(st.key.begin, st.key.end,
             fmt::format("`{}` already holds a {}", dotted(out_.parts, st.first_part, i - st.first_part + 1),
                         kind_name(child->kind())));
      }
    }
    // Only a still empty table gets the reserve; an implicit table that already has members is
    // left as is.
    if (t->members().empty()) Access::reserve_members(*t, kTypicalKeys);
    current_ = t;
    // section_ keeps pace with sections.size() - 1, so it is the index of the section this header
    // opens.
    ++section_;
    Section sec;
    // run pushes the header's statement after this returns, so stmts.size() is that statement's
    // index now, and run then moves end past it.
    sec.header = u32(out_.stmts.size());
    sec.first = sec.header;
    sec.end = sec.header;
    sec.path = std::move(path);
    out_.sections.push_back(std::move(sec));
    st.section = u32(out_.sections.size() - 1);
  }

  // The value is read before the key path is resolved, so an error inside the value is reported
  // ahead of a key conflict.
  void keyval(Stmt& st) {
    st.kind = StmtKind::keyval;
    st.section = u32(out_.sections.size() - 1);
    st.first_part = u32(out_.parts.size());
    key(out_.parts);
    st.part_count = u32(out_.parts.size() - st.first_part);
    st.key = Span{out_.parts[st.first_part].raw.begin, out_.parts.back().raw.end};
    if (peek() != '=') fail_at(pos_, "expected `=` after the key");
    ++pos_;
    skip_ws();
    std::size_t vbegin = pos_;
    Value v = value(0);
    st.value = Span{u32(vbegin), u32(pos_)};

    // Dotted parts resolve below current_: the table of the latest header, or the root before any
    // header.
    Value* t = current_;
    const std::size_t last = st.first_part + st.part_count - 1;
    for (std::size_t i = st.first_part; i < last; ++i) {
      const KeyPart& part = out_.parts[i];
      Value* child = Access::find(*t, name(part));
      if (!child) {
        // A missing part becomes a dotted table stamped with the current section, which later
        // headers and other sections check.
        Value table = Access::make(Kind::table, Origin::dotted, part.raw, mem_);
        Access::dotted_section(table) = section_;
        t = &Access::add(*t, name(part), part.raw, std::move(table));
        continue;
      }
      std::string name = dotted(out_.parts, st.first_part, i - st.first_part + 1);
      if (child->is_inline()) fail(st.key.begin, st.key.end, fmt::format("cannot extend `{}`: it is an inline value", name));
      if (child->is_table()) {
        std::int32_t& mark = Access::dotted_section(*child);
        // Dotted keys may extend only tables that are not explicit and carry no stamp from another
        // section; a table that passes takes this section's stamp.
        if (Access::explicit_flag(*child) || (mark >= 0 && mark != section_))
          fail(st.key.begin, st.key.end, fmt::format("cannot extend table `{}` with dotted keys here: it is defined elsewhere", name));
        mark = section_;
        t = child;
      } else if (child->is_array_of_tables()) {
        fail(st.key.begin, st.key.end, fmt::format("cannot extend `{}` with dotted keys: it is an array of tables", name));
      } else {
        fail(st.key.begin, st.key.end, fmt::format("`{}` already holds a {}", name, kind_name(child->kind())));
      }
    }
    const KeyPart& stem = out_.parts[last];
    // The last part must be new in its table: setting a key twice fails even with the same value.
    if (Access::find(*t, name(stem)))
      fail(st.key.begin, st.key.end, fmt::format("duplicate key `{}`", dotted(out_.parts, st.first_part, st.part_count)));
    Access::add(*t, name(stem), stem.raw, std::move(v));
  }

  // ---- values ----

  Value value(int depth) {
    // depth counts the enclosing arrays and inline tables; a top-level value is depth 0.
    if (depth > kMaxDepth) fail_at(pos_, "arrays and inline tables are nested too deeply");
    std::size_t begin = pos_;
    Value v = scalar_or_container(depth, begin);
    // Containers set their own spans; a scalar's span runs from begin to where its reading
    // stopped.
    if (v.kind() != Kind::array && v.kind() != Kind::table) Access::set_span(v, Span{u32(begin), u32(pos_)});
    return v;
  }

  Value scalar_or_container(int depth, std::size_t begin) {
    switch (peek()) {
      case '"':
        // "" is an empty basic string; three quotes open a multiline one.
        if (starts("\"\"\"")) {
          pos_ += 3;
          return Access::string(multiline_basic(begin));
        }
        ++pos_;
        return Access::string(basic_string(false, begin));
      case '\'':
        if (starts("'''")) {
          pos_ += 3;
          return Access::string(multiline_literal(begin));
        }
        ++pos_;
        return Access::string(literal_string(false, begin));
      case 't':
        // Only the lowercase words; a longer word such as truex passes here and fails at the check
        // that follows the value.
        if (!starts("true")) fail_at(pos_, "expected a value");
        pos_ += 4;
        return Value(true);
      case 'f':
        if (!starts("false")) fail_at(pos_, "expected a value");
        pos_ += 5;
        return Value(false);
      case '[':
        return array(depth);
      case '{':
        return inline_table(depth);
      default:
        // Anything else is a date, a time or a number, told apart by other.
        return other(begin);
    }
  }

  Value array(int depth) {
    std::size_t begin = pos_;
    ++pos_;
    Value arr = Access::make(Kind::array, Origin::inline_value, Span{}, mem_);
    // Items gather in this depth's scratch array and move to an exact-size
    // vector at the end, sparing the value the growth of its vector.
    Value& scratch = scratch_[static_cast<std::size_t>(depth)];
    skip_array_space();
    while (true) {
      // Tested before the end check because peek gives '\0' at the end; ']' after a comma allows a
      // trailing comma, as in [1, 2,].
      if (peek() == ']') break;
      if (pos_ >= n_) fail(begin, begin + 1, "unterminated array");
      // Nested values use the next depth's scratch, so the items gathered at this depth are not
      // disturbed.
      Value item = value(depth + 1);
      Access::items(scratch).push_back(std::move(item));
      skip_array_space();
      if (peek() == ']') break;
      if (peek() != ',') fail_at(pos_, "expected `,` or `]` in the array");
      ++pos_;
      skip_array_space();
    }
    ++pos_;
    Access::move_items(scratch, arr);
    Access::set_span(arr, Span{u32(begin), u32(pos_)});
    return arr;
  }

  Value inline_table(int depth) {
    std::size_t begin = pos_;
    ++pos_;
    // An inline table stays on one line: skip_ws, unlike skip_array_space, passes neither line
    // breaks nor comments.
    Value table = Access::make(Kind::table, Origin::inline_value, Span{}, mem_);
    skip_ws();
    // {} returns at once without touching scratch; a trailing comma as in {a = 1,} fails in key,
    // which finds '}' where a key is due.
    if (peek() == '}') {
      ++pos_;
      Access::set_span(table, Span{u32(begin), u32(pos_)});
      return table;
    }
    // Holds one key's parts at a time, locally rather than in out_.parts, so inline keys get no
    // layout entries.
    std::vector<KeyPart> parts;
    Value& scratch = scratch_[static_cast<std::size_t>(depth)];
    while (true) {
      parts.clear();
      std::size_t kbegin = pos_;
      key(parts);
      Span kspan{u32(kbegin), parts.back().raw.end};
      if (peek() != '=') fail_at(pos_, "expected `=` after the key");
      ++pos_;
      skip_ws();
      Value v = value(depth + 1);
      Value* t = &scratch;
      // Dotted keys inside the braces extend only tables made by dotted keys: {a.b = 1, a.c = 2}
      // builds a with two members, while {a = {}, a.b = 1} fails.
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        Value* child = Access::find(*t, name(parts[i]));
        if (!child) {
          t = &Access::add(*t, name(parts[i]), parts[i].raw, Access::make(Kind::table, Origin::dotted, parts[i].raw, mem_));
        } else if (child->is_table() && child->origin() == Origin::dotted) {
          t = child;
        } else {
          fail(kspan.begin, kspan.end,
               fmt::format("`{}` already holds a {}", dotted(parts, 0, i + 1), kind_name(child->kind())));
        }
      }
      if (Access::find(*t, name(parts.back())))
        fail(kspan.begin, kspan.end, fmt::format("duplicate key `{}`", dotted(parts, 0, parts.size())));
      Access::add(*t, name(parts.back()), parts.back().raw, std::move(v));
      skip_ws();
      if (peek() == '}') break;
      if (peek() != ',') {
        // A line break where a separator is due gets its own message.
        if (peek() == '\n' || peek() == '\r') fail_at(pos_, "an inline table must be written on one line");
        fail_at(pos_, "expected `,` or `}` in the inline table");
      }
      ++pos_;
      skip_ws();
    }
    ++pos_;
    Access::move_members(scratch, table);
    Access::set_span(table, Span{u32(begin), u32(pos_)});
    return table;
  }

  // ---- strings (pos_ is just after the opening quote(s); `open` is the first quote) ----

  std::pmr::string basic_string(bool multiline, std::size_t open) {
    // Serves single-line and multiline bodies; a multiline body also takes raw line breaks, stored
    // as LF, and lone quotes.
    std::pmr::string out(mem_);
    while (true) {
      // Plain bytes are copied in runs; a run stops at a quote, a backslash or a control byte,
      // each handled below.
      std::size_t run = pos_;
      while (pos_ < n_) {
        auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || is_control(c)) break;
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      if (pos_ >= n_) fail(open, open + 1, "unterminated string");
      char c = s_[pos_];
      if (c == '"') {
        if (!multiline) {
          ++pos_;
          return out;
        }
        // Up to two quotes right after the closing three belong to the content: """x"""" gives x"
        // and """x""""" gives x"".
        if (starts("\"\"\"")) {
          pos_ += 3;
          for (int extra = 0; extra < 2 && peek() == '"'; ++extra) {
            out += '"';
            ++pos_;
          }
          return out;
        }
        out += '"';
        ++pos_;
      } else if (c == '\\') {
        escape(out, multiline);
      } else if (multiline && c == '\n') {
        out += '\n';
        ++pos_;
      } else if (multiline && c == '\r' && peek(1) == '\n') {
        out += '\n';
        pos_ += 2;
      } else if (c == '\n' || c == '\r') {
        // Reached by any line break in a single-line string and by a lone CR in a multiline one.
        fail(open, pos_, "unterminated string: a line break ends the line before the closing quote");
      } else {
        fail_at(pos_, fmt::format("control character U+{:04X} must be escaped in a string", static_cast<unsigned char>(c)));
      }
    }
  }

  std::pmr::string multiline_basic(std::size_t open) {
    trim_first_newline();
    return basic_string(true, open);
  }

  void trim_first_newline() {
    // Drops one line break right after the opening quotes, so a body that starts on the next line
    // has no leading LF.
    if (peek() == '\n') {
      ++pos_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
    }
  }

  void escape(std::pmr::string& out, bool multiline) {
    // Starts at the backslash; on return pos_ is past the whole escape.
    std::size_t at = pos_;
    char e = peek(1);
    switch (e) {
      case 'b': out += '\b'; pos_ += 2; return;
      case 't': out += '\t'; pos_ += 2; return;
      case 'n': out += '\n'; pos_ += 2; return;
      case 'f': out += '\f'; pos_ += 2; return;
      case 'r': out += '\r'; pos_ += 2; return;
      case '"': out += '"'; pos_ += 2; return;
      case '\\': out += '\\'; pos_ += 2; return;
      case 'u':
      case 'U': {
        std::size_t len = e == 'u' ? 4 : 8;
        pos_ += 2;
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < len; ++k) {
          char h = peek(k);
          if (!is_hex(h)) fail(at, pos_ + k + 1, fmt::format("invalid unicode escape: expected {} hexadecimal digits", len));
          // d | 0x20 folds A to F onto a to f, so one formula serves both cases.
          cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        pos_ += len;
        // Surrogates and values above 0x10FFFF are not Unicode scalar values and cannot be encoded
        // as UTF-8 characters.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
          fail(at, pos_, "invalid unicode escape: not a Unicode scalar value");
        utf8::append(out, cp);
        return;
      }
      default:
        break;
    }
    if (multiline && (is_ws(e) || e == '\n' || e == '\r')) {
      // A line-ending backslash: drop it, the line break and the blanks that follow.
      ++pos_;
      skip_ws();
      // At the end of the text this returns and basic_string then reports the string as
      // unterminated.
      if (pos_ >= n_) return;
      if (peek() == '\n') {
        ++pos_;
      } else if (peek() == '\r' && peek(1) == '\n') {
        pos_ += 2;
      } else {
        fail(at, at + 1, "invalid escape: only blanks may follow a line-ending backslash");
      }
      // After the first line break, any mix of blanks and further line breaks is dropped too, up
      // to the next content.
      while (pos_ < n_) {
        char c = s_[pos_];
        if (is_ws(c) || c == '\n') {
          ++pos_;
        } else if (c == '\r' && peek(1) == '\n') {
          pos_ += 2;
        } else {
          break;
        }
      }
      return;
    }
    // Any other escaped character, such as \a, fails with a span over the backslash and that
    // character.
    fail(at, std::min(at + 2, n_), "invalid escape sequence");
  }

  std::pmr::string literal_string(bool /*multiline*/, std::size_t open) {
    // No escapes: the text between the quotes is copied as it stands, and a line break before the
    // closing quote fails.
    std::size_t begin = pos_;
    while (pos_ < n_) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '\'') {
        std::pmr::string out(s_.substr(begin, pos_ - begin), mem_);
        ++pos_;
        return out;
      }
      if (c == '\n' || c == '\r')
        fail(open, pos_, "unterminated string: a line break ends the line before the closing quote");
      if (is_control(c)) fail_at(pos_, fmt::format("control character U+{:04X} is not allowed in a literal string", c));
      ++pos_;
    }
    fail(open, open + 1, "unterminated string");
  }

  std::pmr::string multiline_literal(std::size_t open) {
    // Like multiline_basic without escapes: LF kept, CRLF stored as LF, and up to two quotes
    // before the closing three kept as content.
    trim_first_newline();
    std::pmr::string out(mem_);
    while (true) {
      std::size_t run = pos_;
      while (pos_ < n_) {
        auto c = static_cast<unsigned char>(s_[pos_]);
        // LF and tab stay in the run; CR stops it so that a CRLF pair can be stored as LF below.
        if (c == '\'' || (is_control(c) && c != '\n')) break;
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      // The span covers the three opening quotes.
      if (pos_ >= n_) fail(open, open + 3, "unterminated string");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '\'') {
        if (starts("'''")) {
          pos_ += 3;
          for (int extra = 0; extra < 2 && peek() == '\''; ++extra) {
            out += '\'';
            ++pos_;
          }
          return out;
        }
        out += '\'';
        ++pos_;
      } else if (c == '\r' && peek(1) == '\n') {
        out += '\n';
        pos_ += 2;
      } else {
        fail_at(pos_, fmt::format("control character U+{:04X} is not allowed in a literal string", c));
      }
    }
  }

  // ---- numbers, dates and times ----

  bool digits_at(std::size_t off, std::size_t count) const {
    for (std::size_t k = 0; k < count; ++k)
      if (!is_digit(peek(off + k))) return false;
    return true;
  }

  // The caller must have checked that both positions are digits; "07" gives 7.
  int two_digits(std::size_t at) const { return (s_[at] - '0') * 10 + (s_[at + 1] - '0'); }

  Value other(std::size_t begin) {
    // Four digits and '-' start a date, two digits and ':' a local time, and anything else is a
    // number, so 1234 alone stays an integer.
    if (digits_at(0, 4) && peek(4) == '-') return date_time(begin);
    if (digits_at(0, 2) && peek(2) == ':') {
      Datetime dt;
      time(dt.time, begin);
      return Value::datetime(Kind::local_time, dt);
    }
    return number(begin);
  }

  // HH:MM:SS[.fraction] at pos_.
  void time(Time& t, std::size_t begin) {
    // All of HH:MM:SS is required; seconds cannot be left out and must be 0 to 59, so a second of
    // 60 fails.
    if (!(digits_at(0, 2) && peek(2) == ':' && digits_at(3, 2) && peek(5) == ':' && digits_at(6, 2)))
      fail(begin, pos_ + 1, "invalid time: expected HH:MM:SS");
    t.hour = two_digits(pos_);
    t.minute = two_digits(pos_ + 3);
    t.second = two_digits(pos_ + 6);
    if (t.hour > 23 || t.minute > 59 || t.second > 59) fail(begin, pos_ + 8, "invalid time: out of range");
    pos_ += 8;
    // A '.' without a digit after it is not consumed, and the check after the value then rejects
    // it.
    if (peek() == '.' && is_digit(peek(1))) {
      ++pos_;
      std::uint32_t ns = 0;
      int count = 0;
      // Digits past the ninth are read but dropped, cutting to whole nanoseconds; fewer are scaled
      // up, so .5 gives 500000000.
      while (pos_ < n_ && is_digit(s_[pos_])) {
        if (count < 9) {
          ns = ns * 10 + static_cast<std::uint32_t>(s_[pos_] - '0');
          ++count;
        }
        ++pos_;
      }
      for (; count < 9; ++count) ns *= 10;
      t.nanosecond = ns;
    }
  }

  Value date_time(std::size_t begin) {
    Datetime dt;
    // other checked the four year digits; this checks the rest of YYYY-MM-DD.
    if (!(digits_at(5, 2) && peek(7) == '-' && digits_at(8, 2))) fail(begin, pos_ + 1, "invalid date: expected YYYY-MM-DD");
    dt.date.year = (s_[pos_] - '0') * 1000 + (s_[pos_ + 1] - '0') * 100 + two_digits(pos_ + 2);
    dt.date.month = two_digits(pos_ + 5);
    dt.date.day = two_digits(pos_ + 8);
    pos_ += 10;
    if (dt.date.year < 1 || dt.date.month < 1 || dt.date.month > 12 || dt.date.day < 1 ||
        dt.date.day > days_in_month(dt.date.year, dt.date.month))
      fail(begin, pos_, "invalid date: no such day");
    char sep = peek();
    // A space counts as the separator only when HH: follows, so a date followed by blanks and a
    // comment stays a local date.
    bool has_time = sep == 'T' || sep == 't' || (sep == ' ' && digits_at(1, 2) && peek(3) == ':');
    if (!has_time) return Value::datetime(Kind::local_date, dt);
    ++pos_;
    time(dt.time, begin);
    char z = peek();
    if (z == 'Z' || z == 'z') {
      ++pos_;
      return Value::datetime(Kind::offset_datetime, dt);
    }
    if (z == '+' || z == '-') {
      if (!(digits_at(1, 2) && peek(3) == ':' && digits_at(4, 2))) fail(begin, pos_ + 1, "invalid time offset: expected +HH:MM");
      int h = two_digits(pos_ + 1), m = two_digits(pos_ + 4);
      if (h > 23 || m > 59) fail(begin, pos_ + 6, "invalid time offset: out of range");
      // -05:30 gives -(5 * 60 + 30) = -330 minutes.
      dt.offset_minutes = (z == '-' ? -1 : 1) * (h * 60 + m);
      pos_ += 6;
      return Value::datetime(Kind::offset_datetime, dt);
    }
    // No Z and no offset: a local date-time.
    return Value::datetime(Kind::local_datetime, dt);
  }

  // A run of digits (one at pos_ already checked) with single underscores between digits.
  template <typename Digit>
  void digit_run(Digit digit) {
    // digit tests for the base; an underscore must sit between two digits, so 1__2 or a trailing
    // 1_ stops the run and leaves the underscore for the next check to reject.
    ++pos_;
    while (pos_ < n_) {
      if (digit(s_[pos_])) {
        ++pos_;
      } else if (s_[pos_] == '_' && digit(peek(1))) {
        pos_ += 2;
      } else {
        break;
      }
    }
  }

  Value number(std::size_t begin) {
    char c = peek();
    // 0x, 0o and 0b go to prefixed; everything else is a decimal integer, a decimal float, inf or
    // nan.
    if (c == '0' && (peek(1) == 'x' || peek(1) == 'o' || peek(1) == 'b')) return prefixed(begin);
    std::size_t p = pos_;
    bool negative = false;
    if (c == '+' || c == '-') {
      negative = c == '-';
      ++p;
    }
    std::string_view rest = s_.substr(p);
    // inf and nan take an optional sign: -inf is negative infinity and -nan a NaN with its sign
    // bit set.
    if (rest.starts_with("inf") || rest.starts_with("nan")) {
      pos_ = p + 3;
      double f = rest[0] == 'i' ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      return Value::floating(negative ? -f : f);
    }
    pos_ = p;
    if (!is_digit(peek())) fail_at(begin, "expected a value");
    // A leading 0 may be followed only by '.', an exponent or the end of the number: 0 and 0.5
    // pass, 012 and 0_1 fail.
    if (peek() == '0') {
      ++pos_;
      if (is_digit(peek()) || (peek() == '_' && is_digit(peek(1))))
        fail(begin, pos_ + 1, "invalid number: leading zeros are not allowed");
    } else {
      digit_run(is_digit);
    }
    bool is_float = false;
    // The fraction needs a digit after the dot, so 1. stops before the dot, which the check after
    // the value then rejects.
    if (peek() == '.' && is_digit(peek(1))) {
      is_float = true;
      ++pos_;
      digit_run(is_digit);
    }
    // The exponent may be signed: 1e6, 1E+6 and 1e-6 are all floats.
    if ((peek() == 'e' || peek() == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      is_float = true;
      pos_ += is_digit(peek(1)) ? 1 : 2;
      digit_run(is_digit);
    }
    // from_chars accepts neither underscores nor a leading '+', so both are removed: +1_000
    // becomes 1000, while a '-' stays.
    std::string digits;
    digits.reserve(pos_ - begin);
    for (std::size_t i = begin; i < pos_; ++i)
      if (s_[i] != '_' && !(i == begin && s_[i] == '+')) digits += s_[i];
    if (is_float) {
      double f = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
      // Out of range: a negative exponent is read as underflow to zero and any other as overflow
      // to infinity, with the sign put back, so -1e400 gives negative infinity.
      if (ec == std::errc::result_out_of_range) {
        std::size_t e = digits.find_first_of("eE");
        bool tiny = e != std::string::npos && digits[e + 1] == '-';
        f = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        if (negative) f = -f;
      } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        fail(begin, pos_, "invalid float");
      }
      return Value::floating(f);
    }
    std::int64_t i = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    // from_chars fails past the int64 range: 9223372036854775808 fails while -9223372036854775808
    // still fits.
    if (ec != std::errc() || ptr != digits.data() + digits.size())
      fail(begin, pos_, "integer out of range: integers are 64-bit signed");
    return Value(i);
  }

  Value prefixed(std::size_t begin) {
    // Unsigned digits only, with no sign and no fraction: 0xff gives 255, 0o17 gives 15 and 0b101
    // gives 5.
    char base_char = peek(1);
    int base = base_char == 'x' ? 16 : base_char == 'o' ? 8 : 2;
    auto digit = [base](char d) {
      if (base == 16) return is_hex(d);
      if (base == 8) return d >= '0' && d <= '7';
      return d == '0' || d == '1';
    };
    pos_ += 2;
    if (!digit(peek())) fail(begin, pos_ + 1, fmt::format("invalid number: expected a digit after 0{}", base_char));
    digit_run(digit);
    std::uint64_t value = 0;
    for (std::size_t i = begin + 2; i < pos_; ++i) {
      char d = s_[i];
      if (d == '_') continue;
      std::uint64_t dv = static_cast<std::uint64_t>(is_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
      // Checks before multiplying that value * base + dv stays at most INT64_MAX:
      // 0x7FFFFFFFFFFFFFFF passes while 0x8000000000000000 fails at its last digit.
      if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - dv) / static_cast<std::uint64_t>(base))
        fail(begin, pos_, "integer out of range: integers are 64-bit signed");
      value = value * static_cast<std::uint64_t>(base) + dv;
    }
    return Value(static_cast<std::int64_t>(value));
  }

  std::string_view s_;
  std::size_t n_;
  std::size_t pos_ = 0;
  // One reusable scratch value per nesting depth (see array and inline_table).
  std::vector<Value> scratch_;
  Layout& out_;
  std::pmr::memory_resource* mem_;  // the document's memory
  // The table that key/value lines go into: the root until the first header, then that header's
  // table.
  Value* current_ = nullptr;
  // Index of the open section, stamped on tables made by dotted keys.
  std::int32_t section_ = 0;
};

}  // namespace

// Returns true with out filled, or false with failure set; on failure out keeps whatever was built
// before the error.
bool parse(std::string_view text, Layout& out, Failure& failure) {
  // Keeps every offset within reach of the 32-bit spans that u32 narrows to.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    failure = Failure{Span{}, "document too large"};
    return false;
  }
  try {
    Parser(text, out).run();
    return true;
  } catch (Fail& f) {
    failure = Failure{f.span, std::move(f.message)};
    return false;
  }
}

}  // namespace reda_vovu_zira::toml::detail
