// The parse result of one grammar level and the reader that moves its values
// into a command record, with the reader's own error kinds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace deza_vezi::cli {

// A value as the parser recorded it, already converted to the argument's kind.
using Value = std::variant<bool, std::string, std::uint64_t, std::int32_t, std::uint32_t>;

struct Matches {
  struct Entry {
    std::string id;
    std::vector<Value> values;
  };
  std::vector<Entry> args;  // only the arguments that hold a value (flags always do)
  std::string command;      // the chosen sub-command's name, empty when none
  std::unique_ptr<Matches> sub;

  Entry* find(std::string_view id);
  void add(std::string_view id, Value v);
  void set_command(std::string name, Matches m);
};

// A failure of a record reader: the grammar and the record disagree.
struct ParseError {
  enum class Kind { missing_subcommand, missing_required_argument, invalid_subcommand, wrong_value_type };
  Kind kind;
  std::string message;

  bool operator==(const ParseError&) const = default;
};

ParseError missing_subcommand();
ParseError invalid_subcommand(std::string_view name);
ParseError missing_argument(std::string_view id);

// A record or the reader's error.
template <typename T>
class Parsed {
 public:
  Parsed(T value) : value_(std::move(value)) {}   // NOLINT(google-explicit-constructor)
  Parsed(ParseError e) : error_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  [[nodiscard]] bool ok() const { return value_.has_value(); }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const ParseError& error() const { return error_; }

 private:
  std::optional<T> value_;
  ParseError error_{};
};

// Reads fields out of one level's result by id. The first failure is kept; a
// record built while a failure is pending is dropped by finish().
class Reader {
 public:
  explicit Reader(Matches& m) : m_(m) {}

  std::string text(std::string_view id);
  std::optional<std::string> optional_text(std::string_view id);
  std::vector<std::string> text_list(std::string_view id);
  bool flag(std::string_view id);
  std::uint64_t count(std::string_view id);
  std::optional<std::int32_t> optional_i32(std::string_view id);
  std::optional<std::uint32_t> optional_u32(std::string_view id);
  std::filesystem::path path(std::string_view id) { return text(id); }

  template <typename T>
  Parsed<T> finish(T record) {
    if (error_) return std::move(*error_);
    return Parsed<T>(std::move(record));
  }

 private:
  template <typename T>
  std::optional<T> take(std::string_view id, bool required);
  void fail(ParseError e) {
    if (!error_) error_ = std::move(e);
  }

  Matches& m_;
  std::optional<ParseError> error_;
};

// The chosen sub-command of a level: its name and its own result.
struct Chosen {
  std::string name;
  Matches* matches = nullptr;
};
std::optional<Chosen> chosen(Matches& m);

}  // namespace deza_vezi::cli
