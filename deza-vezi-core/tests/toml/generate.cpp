/*
 * Produces random TOML text for the tests. `Gen` builds a document from the top down, from root
 * key/value lines and headers to values, arrays and inline tables, and draws every choice from the
 * caller's rng, so a seed fixes the sequence of documents. Keys may repeat and dates may name day
 * 31 of any month, so some documents are invalid and a parser meets both accept and refuse cases.
 * `mutate` then damages any text with one to three random byte edits. The only state `Gen` carries
 * besides the rng is the line break, which `document()` may switch to CRLF before it writes
 * anything.
 */
#include "generate.hpp"

#include <fmt/format.h>

#include <vector>

namespace toml_test {

namespace {

// `nl` is the line break every line uses; it is "\n" until `document()` picks "\r\n".
struct Gen {
  std::mt19937& rng;
  std::string nl = "\n";

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  // `chance(30)` is true for 30 of the 100 equally likely picks.
  bool chance(int percent) { return pick(100) < percent; }
  template <typename T>
  const T& one(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))];
  }

  std::string ws() {
    // The single space appears three times, so it is the most common choice.
    static const std::vector<std::string> w = {"", " ", " ", " ", "  ", "\t", " \t "};
    return one(w);
  }

  std::string key_part() {
    // The parts cover bare, quoted and empty quoted keys, a digit-only key and "a.b", which is one
    // quoted key, not two.
    static const std::vector<std::string> k = {"a", "b", "c", "x", "name", "id", "\"a\"", "'b'", "\"q k\"", "\"\"", "1", "a-b", "_u", "\"é\"", "\"a.b\""};
    return one(k);
  }

  std::string key(int max_parts) {
    std::string out = key_part();
    // 70% of keys have one part; otherwise there are 1 to `max_parts` parts, so `key(2)` has at
    // most two.
    int parts = 1 + (chance(30) ? pick(max_parts) : 0);
    // Whitespace is allowed around each dot of a dotted key.
    for (int i = 1; i < parts; ++i) out += ws() + "." + ws() + key_part();
    return out;
  }

  std::string basic_string() {
    // The pieces are source text: "\\n" puts a backslash and n into the document, an escape the
    // parser must decode, and the raw tab is allowed in a basic string.
    static const std::vector<std::string> pieces = {"plain", " ", "\\n", "\\t", "\\\"", "\\\\", "\\u00e9", "\\U0001F600",
                                                    "é", "日本", "'", "#", "=", "[", "\\b", "\\f", "\\r", "\t"};
    std::string out = "\"";
    for (int i = pick(5); i > 0; --i) out += one(pieces);
    return out + "\"";
  }

  std::string literal_string() {
    // In a literal string a backslash is taken as it stands, so "C:\\x" stays two characters,
    // backslash and x.
    static const std::vector<std::string> pieces = {"plain", " ", "\\n", "C:\\x", "\"", "#", "é", "\t"};
    std::string out = "'";
    for (int i = pick(4); i > 0; --i) out += one(pieces);
    return out + "'";
  }

  std::string multiline() {
    bool literal = chance(40);
    std::string q = literal ? "'''" : "\"\"\"";
    std::string out = q;
    // Half the time a line break follows the opening delimiter.
    if (chance(50)) out += nl;
    static const std::vector<std::string> pieces = {"line", " ", "\"", "'", "\"\"", "''", "é"};
    for (int i = pick(4); i > 0; --i) {
      out += one(pieces);
      if (chance(30)) out += nl;
      // The line-ending backslash, with whitespace on both sides, is added only to basic strings;
      // in a literal string it would be plain text.
      if (!literal && chance(10)) out += "\\" + ws() + nl + ws();
    }
    out += q;
    // 15% of strings get one extra quote right after the closing delimiter.
    if (chance(15)) out += literal ? "'" : "\"";
    return out;
  }

  std::string integer() {
    switch (pick(6)) {
      case 0: return std::to_string(pick(1000));
      case 1: return "-" + std::to_string(pick(1000));
      case 2: return "+" + std::to_string(pick(100));
      // Hex digits are uppercase; the last case groups digits with underscores, as in 1_000_007.
      case 3: return fmt::format("0x{:X}", pick(100000));
      case 4: return fmt::format("0o{:o}", pick(1000));
      default: return "1_000_" + fmt::format("{:03}", pick(1000));
    }
  }

  std::string floating() {
    static const std::vector<std::string> f = {"1.5", "-0.0", "+0.5", "3.14159", "1e10", "1E-5", "6.02e+23", "1_0.0_1",
                                               "inf", "-inf", "+inf", "nan", "-nan", "0.1", "5e-324", "1e308", "123.456e7"};
    return one(f);
  }

  std::string datetime() {
    // The day runs to 31 whatever the month.
    int y = 1 + pick(2999), mo = 1 + pick(12), d = 1 + pick(31);
    std::string date = fmt::format("{:04}-{:02}-{:02}", y, mo, d);
    std::string time = fmt::format("{:02}:{:02}:{:02}", pick(24), pick(60), pick(60));
    if (chance(30)) time += "." + std::to_string(pick(1000000));
    static const std::vector<std::string> offs = {"Z", "z", "+01:00", "-07:30", "+00:00", "-00:00"};
    // Picks 3 and 4 both give an offset datetime; the local datetime uses "T" or a space as its
    // separator.
    switch (pick(5)) {
      case 0: return date;
      case 1: return time;
      case 2: return date + (chance(50) ? "T" : " ") + time;
      default: return date + "T" + time + one(offs);
    }
  }

  std::string array(int depth) {
    // 30% of arrays span lines, with indentation and, sometimes, a comment after an item.
    bool multi = chance(30);
    std::string sep = multi ? nl + "  " : ws();
    std::string out = "[" + sep;
    int n = pick(4);
    for (int i = 0; i < n; ++i) {
      out += value(depth + 1);
      // A comma separates items, and 30% of the time a trailing comma follows the last one.
      if (i + 1 < n || chance(30)) out += ws() + ",";
      if (multi && chance(30)) out += " # c";
      out += sep;
    }
    return out + "]";
  }

  std::string inline_table(int depth) {
    std::string out = "{" + ws();
    int n = pick(4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ws() + "," + ws();
      out += key(2) + ws() + "=" + ws() + value(depth + 1);
    }
    return out + ws() + "}";
  }

  std::string value(int depth = 0) {
    // Past depth 3 only scalars (cases 0–6) are drawn, which bounds the nesting.
    int max = depth > 3 ? 7 : 9;
    switch (pick(max)) {
      case 0: return basic_string();
      case 1: return literal_string();
      case 2: return multiline();
      case 3: return integer();
      case 4: return floating();
      case 5: return chance(50) ? "true" : "false";
      case 6: return datetime();
      case 7: return array(depth);
      default: return inline_table(depth);
    }
  }

  std::string line_end() {
    if (chance(15)) return ws() + "# comment é" + nl;
    return (chance(20) ? ws() : "") + nl;
  }

  std::string keyval() { return (chance(10) ? ws() : "") + key(3) + ws() + "=" + ws() + value() + line_end(); }

  std::string header() {
    // 40% of headers are array-of-tables headers.
    bool array = chance(40);
    std::string k = key(2);
    return (chance(10) ? ws() : "") + (array ? "[[" : "[") + ws() + k + ws() + (array ? "]]" : "]") + line_end();
  }

  std::string document() {
    // The break is chosen before any text exists, so the whole document uses one line ending.
    if (chance(20)) nl = "\r\n";
    std::string out;
    if (chance(20)) out += "# top comment" + nl + nl;
    for (int i = pick(5); i > 0; --i) out += keyval();
    for (int s = pick(7); s > 0; --s) {
      if (chance(50)) out += nl;
      if (chance(20)) out += "# about the next table" + nl;
      out += header();
      for (int i = pick(4); i > 0; --i) out += keyval();
    }
    // Every piece ends with `nl`, so resizing by `nl.size()` removes a whole "\r\n", not just its
    // last byte.
    if (!out.empty() && chance(10)) out.resize(out.size() - nl.size());  // no final line break
    return out;
  }
};

}  // namespace

// A fresh `Gen` per call, so each document starts from "\n".
std::string generate_document(std::mt19937& rng) { return Gen{rng}.document(); }

std::string mutate(std::string text, std::mt19937& rng) {
  // These are TOML's structural and number characters, so single-byte edits tend to land in
  // meaningful places.
  static const std::string interesting = "[]{}=.,\"'#\n\r\t\\ 0123456789abexoZT:+-_";
  Gen g{rng};
  int edits = 1 + g.pick(3);
  for (int e = 0; e < edits; ++e) {
    // `at` lies in [0, size); for empty text it is 0, the only valid insert point.
    std::size_t at = text.empty() ? 0 : static_cast<std::size_t>(g.pick(static_cast<int>(text.size())));
    switch (g.pick(6)) {
      case 0:
        if (!text.empty()) text.erase(at, 1);
        break;
      case 1: text.insert(at, 1, interesting[static_cast<std::size_t>(g.pick(static_cast<int>(interesting.size())))]); break;
      case 2:
        if (!text.empty()) text[at] = interesting[static_cast<std::size_t>(g.pick(static_cast<int>(interesting.size())))];
        break;
      case 3: {  // duplicate a line
        // Finds the line around `at` and inserts a copy of it, its line break included, just
        // before it. A last line without a line break is left alone.
        std::size_t ls = text.rfind('\n', at);
        ls = ls == std::string::npos ? 0 : ls + 1;
        std::size_t le = text.find('\n', at);
        if (le == std::string::npos) break;
        text.insert(ls, text.substr(ls, le - ls + 1));
        break;
      }
      // Inserts any byte value, invalid UTF-8 included.
      case 4: text.insert(at, 1, static_cast<char>(g.pick(256))); break;  // any byte, invalid UTF-8 included
      default:
        // Cuts the text at `at`; empty text stays empty.
        text.resize(at);  // truncate
        break;
    }
  }
  return text;
}

}  // namespace toml_test
