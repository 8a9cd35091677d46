// A strict pull reader for the speech records' JSON text: the caller walks
// the objects and arrays it expects and reads each value with the type it
// wants, so a record is decoded in one pass without a value tree. Integers
// stay apart from floats (5.0 is not an integer), invalid UTF-8 and a byte
// order mark are refused, nesting is capped at 128 levels, and every error
// names the line and column where it was found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace deza_vezi_stt::json_read {

inline constexpr std::size_t kMaxDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool failed() const { return failed_; }
  // The first error, with " at line L column C".
  const std::string& error() const { return error_; }
  // Records an error at the current position (the first one wins). Returns false.
  bool fail(std::string_view message);

  // True (and consumed) when the next value is null.
  bool null();
  // The next value read as each type; none (with an error) when it is another.
  std::optional<std::string> string();
  // The same into a buffer the caller reuses.
  bool string_into(std::string& out);
  std::optional<bool> boolean();
  std::optional<std::uint64_t> u64();
  std::optional<std::int32_t> i32();
  // Any JSON number as the nearest 32-bit float; null reads as NaN, since a
  // writer writes a value that is not finite as null.
  std::optional<float> f32();

  // Objects: `begin_object()`, then `while (next_key(k)) { read the value }`.
  bool begin_object(std::string_view expected);
  bool next_key(std::string& key);
  // Arrays: `begin_array()`, then `while (next_element()) { read the value }`.
  bool begin_array(std::string_view expected);
  bool next_element();

  // Skips one value of any kind.
  bool skip();
  // Only white space may follow the value.
  bool finish();

 private:
  enum class Token { Null, True, False, Number, String, Array, Object, End, Bad };
  void ws();
  Token peek();
  bool type_error(std::string_view expected);
  template <typename Int>
  std::optional<Int> integer(std::string_view expected);
  bool literal(std::string_view word);
  // Scans one number; `integer` tells whether it had no fraction or exponent.
  bool number(std::string_view& text, bool& integer);
  bool raw_string(std::string& out);

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // Per open container: whether its first member was read.
  bool first_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace deza_vezi_stt::json_read
