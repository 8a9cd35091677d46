/*
 * Implements the pull reader's scanning. Each public read first checks the sticky failure flag,
 * lets peek skip white space and classify the next byte, then consumes one value or one container
 * boundary and moves pos_ past it. Containers share a single first_ flag and a depth counter:
 * begin_object and begin_array raise the depth and set first_, while next_key and next_element
 * demand a comma after the first member and lower the depth at the closing bracket. Every fault
 * goes through fail, which keeps only the first message and turns pos_ into a line and column.
 */
#include "json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "json_string.hpp"

namespace deza_vezi_stt::json_read {

bool Reader::fail(std::string_view message) {
  if (failed_) return false;
  failed_ = true;
  std::size_t line = 1;
  std::size_t col = 0;
  // The column of the last byte read (of the offending one when none was read on its line).
  const std::size_t upto = pos_ < s_.size() ? pos_ : s_.size();
  for (std::size_t i = 0; i < upto; ++i) {
    if (s_[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  // Right after a newline and still inside the text, the offending byte itself is column 1. At the
  // end of the text the column stays 0.
  if (col == 0 && pos_ < s_.size()) col = 1;
  error_ = fmt::format("{} at line {} column {}", message, line, col);
  return false;
}

// Only these four bytes count as white space. Anything else stops the loop, and peek then
// classifies it, so a leading byte order mark comes out as Bad.
void Reader::ws() {
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++pos_;
  }
}

// Classifies by the first byte only and consumes nothing. A 'n', 't' or 'f' that does not start
// its full literal is caught later by literal. A leading '+' or '.' is Bad.
Reader::Token Reader::peek() {
  ws();
  if (pos_ >= s_.size()) return Token::End;
  switch (s_[pos_]) {
    case 'n': return Token::Null;
    case 't': return Token::True;
    case 'f': return Token::False;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    case '-': return Token::Number;
    default: return s_[pos_] >= '0' && s_[pos_] <= '9' ? Token::Number : Token::Bad;
  }
}

// For a number, this scans it to quote its text and kind, then restores pos_ so the error points
// at its start. Reading u64 at `5.0` gives "invalid type: floating point `5.0`, expected u64". A
// malformed number fails inside number with its own message.
bool Reader::type_error(std::string_view expected) {
  std::string_view got;
  switch (peek()) {
    case Token::Null: got = "null"; break;
    case Token::True:
    case Token::False: got = "boolean"; break;
    case Token::Number: {
      std::size_t save = pos_;
      std::string_view text;
      bool integer = false;
      if (!number(text, integer)) return false;
      pos_ = save;
      return fail(fmt::format("invalid type: {} `{}`, expected {}", integer ? "integer" : "floating point", text,
                              expected));
    }
    case Token::String: got = "string"; break;
    case Token::Array: got = "sequence"; break;
    case Token::Object: got = "map"; break;
    case Token::End: return fail("EOF while parsing a value");
    case Token::Bad: return fail("expected value");
  }
  // A literal that is not one is a syntax error, not a type error.
  if (got == "null" && !literal("null")) return false;
  // A valid true or false is only checked, and pos_ goes back so the type error points at its
  // first byte.
  if (got == "boolean") {
    const std::size_t save = pos_;
    if (!literal(s_[pos_] == 't' ? "true" : "false")) return false;
    pos_ = save;
  }
  return fail(fmt::format("invalid type: {}, expected {}", got, expected));
}

// On a mismatch, pos_ moves to the first differing byte. "nul}" fails at the brace with "expected
// ident", and "nu" at the end of the text fails with "EOF while parsing a value".
bool Reader::literal(std::string_view word) {
  if (s_.substr(pos_, word.size()) != word) {
    // Point at the first byte that differs.
    std::size_t i = 0;
    while (pos_ + i < s_.size() && i < word.size() && s_[pos_ + i] == word[i]) ++i;
    pos_ += i;
    return fail(pos_ >= s_.size() ? "EOF while parsing a value" : "expected ident");
  }
  pos_ += word.size();
  return true;
}

// Anything other than null returns false without recording an error, so the caller can go on to
// read the value as another type.
bool Reader::null() {
  if (failed_ || peek() != Token::Null) return false;
  return literal("null");
}

// Grammar: an optional minus, then a lone 0 or digits led by a nonzero one, an optional fraction
// with at least one digit, and an optional exponent with an optional sign and at least one digit.
// "01" fails at the 1. On failure, pos_ is left on the byte that broke the grammar. The byte after
// a valid number is not checked here.
bool Reader::number(std::string_view& text, bool& integer) {
  const std::size_t start = pos_;
  std::size_t i = pos_;
  const std::size_t n = s_.size();
  auto digit = [&](std::size_t k) { return k < n && s_[k] >= '0' && s_[k] <= '9'; };
  if (i < n && s_[i] == '-') ++i;
  if (!digit(i)) {
    pos_ = i;
    return fail(i >= n ? "EOF while parsing a value" : "invalid number");
  }
  if (s_[i] == '0') {
    ++i;
    if (digit(i)) {
      pos_ = i;
      return fail("invalid number");
    }
  } else {
    while (digit(i)) ++i;
  }
  // "5.0" and "1e3" both clear this flag, so they are refused wherever an integer is read.
  integer = true;
  if (i < n && s_[i] == '.') {
    integer = false;
    ++i;
    if (!digit(i)) {
      pos_ = i;
      return fail(i >= n ? "EOF while parsing a value" : "invalid number");
    }
    while (digit(i)) ++i;
  }
  if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (s_[i] == '+' || s_[i] == '-')) ++i;
    if (!digit(i)) {
      pos_ = i;
      return fail(i >= n ? "EOF while parsing a value" : "invalid number");
    }
    while (digit(i)) ++i;
  }
  text = s_.substr(start, i - start);
  pos_ = i;
  return true;
}

// Integer syntax is required before conversion, so "5.0" is a type error rather than a conversion
// error. "-1" for u64, or "3000000000" for i32, fails in from_chars and is reported as "invalid
// value" with pos_ back at the number's start.
template <typename Int>
std::optional<Int> Reader::integer(std::string_view expected) {
  if (failed_) return std::nullopt;
  if (peek() != Token::Number) {
    type_error(expected);
    return std::nullopt;
  }
  const std::size_t start = pos_;
  std::string_view text;
  bool integer = false;
  if (!number(text, integer)) return std::nullopt;
  if (!integer) {
    pos_ = start;
    type_error(expected);
    return std::nullopt;
  }
  Int v = 0;
  // from_chars refuses a minus sign for an unsigned type and any value out of range.
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The conversion must use up the whole scanned text.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    pos_ = start;
    fail(fmt::format("invalid value: integer `{}`, expected {}", text, expected));
    return std::nullopt;
  }
  return v;
}

std::optional<std::uint64_t> Reader::u64() { return integer<std::uint64_t>("u64"); }
std::optional<std::int32_t> Reader::i32() { return integer<std::int32_t>("i32"); }

// Null maps to NaN, matching a writer that writes non-finite floats as null. Any other non-number
// is a type error.
std::optional<float> Reader::f32() {
  if (failed_) return std::nullopt;
  const Token t = peek();
  if (t == Token::Null) {
    if (!literal("null")) return std::nullopt;
    return std::numeric_limits<float>::quiet_NaN();
  }
  if (t != Token::Number) {
    type_error("f32");
    return std::nullopt;
  }
  const std::size_t start = pos_;
  std::string_view text;
  bool integer = false;
  if (!number(text, integer)) return std::nullopt;
  float v = 0.0f;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc()) return v;
  // Beyond the float range: the nearest double narrowed (an infinity or a zero).
  double d = 0.0;
  auto rd = std::from_chars(text.data(), text.data() + text.size(), d);
  if (rd.ec == std::errc()) return static_cast<float>(d);
  pos_ = start;
  fail("number out of range");
  return std::nullopt;
}

std::optional<bool> Reader::boolean() {
  if (failed_) return std::nullopt;
  const Token t = peek();
  if (t == Token::True) {
    if (!literal("true")) return std::nullopt;
    return true;
  }
  if (t == Token::False) {
    if (!literal("false")) return std::nullopt;
    return false;
  }
  type_error("a boolean");
  return std::nullopt;
}

// The caller must have pos_ on the opening quote. The buffer is cleared so a reused one holds only
// this string. read_string reports where it stopped, and that becomes pos_, so each fault's column
// points into the string.
bool Reader::raw_string(std::string& out) {
  // At the opening quote.
  out.clear();
  const auto end = reda_vovu_zira::json::read_string(s_, pos_, out);
  pos_ = end.at;
  using Fault = reda_vovu_zira::json::StringFault;
  switch (end.fault) {
    case Fault::none: return true;
    case Fault::unterminated: return fail("EOF while parsing a string");
    case Fault::control: return fail("control character (\\u0000-\\u001F) found while parsing a string");
    case Fault::invalid_utf8: return fail("invalid unicode code point");
    case Fault::invalid_escape: return fail("invalid escape");
    case Fault::lone_trailing: return fail("lone trailing surrogate in hex escape");
    case Fault::lone_leading: return fail("lone leading surrogate in hex escape");
  }
  // Reached only for a fault value outside the cases listed above.
  return fail("invalid string");
}

bool Reader::string_into(std::string& out) {
  if (failed_) return false;
  if (peek() != Token::String) return type_error("a string");
  return raw_string(out);
}

std::optional<std::string> Reader::string() {
  std::string s;
  if (!string_into(s)) return std::nullopt;
  return s;
}

// The depth is raised before the check, so 128 nested containers are accepted and the 129th fails.
bool Reader::begin_object(std::string_view expected) {
  if (failed_) return false;
  if (peek() != Token::Object) return type_error(expected);
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  ++pos_;
  first_ = true;
  return true;
}

// Returns false both at the end of the object and on failure, so the caller tells them apart with
// failed(). For "{}", the first call consumes the brace and returns false without an error.
bool Reader::next_key(std::string& key) {
  if (failed_) return false;
  ws();
  if (pos_ >= s_.size()) return fail("EOF while parsing an object");
  if (s_[pos_] == '}') {
    ++pos_;
    --depth_;
    // The closed container counts as a member already read, so the enclosing container will expect
    // a comma next.
    first_ = false;
    return false;
  }
  if (!first_) {
    if (s_[pos_] != ',') return fail("expected `,` or `}`");
    ++pos_;
    ws();
    if (pos_ >= s_.size()) return fail("EOF while parsing an object");
    if (s_[pos_] == '}') return fail("trailing comma");
  }
  first_ = false;
  if (s_[pos_] != '"') return fail("key must be a string");
  // The key goes into the caller's buffer. After the colon, pos_ is left at the value for the
  // caller to read or skip.
  if (!raw_string(key)) return false;
  ws();
  if (pos_ >= s_.size()) return fail("EOF while parsing an object");
  if (s_[pos_] != ':') return fail("expected `:`");
  ++pos_;
  return true;
}

bool Reader::begin_array(std::string_view expected) {
  if (failed_) return false;
  if (peek() != Token::Array) return type_error(expected);
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  ++pos_;
  first_ = true;
  return true;
}

// Works like next_key: the closing bracket ends the loop without an error, and after the first
// element a comma must come and cannot be followed directly by ']'.
bool Reader::next_element() {
  if (failed_) return false;
  ws();
  if (pos_ >= s_.size()) return fail("EOF while parsing a list");
  if (s_[pos_] == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (s_[pos_] != ',') return fail("expected `,` or `]`");
    ++pos_;
    ws();
    if (pos_ >= s_.size()) return fail("EOF while parsing a list");
    if (s_[pos_] == ']') return fail("trailing comma");
  }
  first_ = false;
  return true;
}

// Nested containers recurse through begin_object and begin_array, so skipping is bounded by the
// same depth limit. An empty expected-name is passed because the token is already known to match.
bool Reader::skip() {
  if (failed_) return false;
  switch (peek()) {
    case Token::Null: return literal("null");
    case Token::True: return literal("true");
    case Token::False: return literal("false");
    case Token::Number: {
      std::string_view text;
      bool integer = false;
      return number(text, integer);
    }
    case Token::String: {
      std::string scratch;
      return raw_string(scratch);
    }
    case Token::Array: {
      if (!begin_array("")) return false;
      while (next_element())
        if (!skip()) return false;
      // The loop ends either at the closing bracket or on a failure, so the flag decides the
      // result.
      return !failed_;
    }
    case Token::Object: {
      if (!begin_object("")) return false;
      std::string k;
      while (next_key(k))
        if (!skip()) return false;
      return !failed_;
    }
    case Token::End: return fail("EOF while parsing a value");
    case Token::Bad: return fail("expected value");
  }
  return false;
}

// Call this after the top-level value. "{} x" fails here with "trailing characters".
bool Reader::finish() {
  if (failed_) return false;
  ws();
  if (pos_ < s_.size()) return fail("trailing characters");
  return true;
}

}  // namespace deza_vezi_stt::json_read
