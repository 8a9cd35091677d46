// Values of a TOML document: what a parsed document holds, each with the
// source span it was read from, and what an edit builds in memory to write.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace reda_vovu_zira::toml {

// A range of bytes [begin, end) of the document text. Values built in memory
// have the empty span {0, 0}.
struct Span {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  bool operator==(const Span&) const = default;
};

enum class Kind : std::uint8_t {
  string,
  integer,
  floating,
  boolean,
  offset_datetime,  // 1979-05-27T07:32:00Z
  local_datetime,   // 1979-05-27T07:32:00
  local_date,       // 1979-05-27
  local_time,       // 07:32:00
  array,
  table,
};

// "string", "integer", "float", "boolean", "offset datetime", ... "array", "table".
std::string_view kind_name(Kind kind);

// How a table or an array came to be written. Scalars are `value`.
enum class Origin : std::uint8_t {
  value,            // a scalar, or a table/array built in memory
  inline_value,     // written inline: [ ... ] or { ... }
  root,             // the document's root table
  header,           // a table with a header of its own: [a.b]
  implicit,         // a super-table only named by a deeper header ([a] of [a.b])
  dotted,           // a table made by a dotted key (a.b = 1 makes `a`)
  array_element,    // one [[a]] table
  array_of_tables,  // the array that [[a]] headers build
};

struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const Date&) const = default;
};

struct Time {
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  bool operator==(const Time&) const = default;
};

// The parts of a date-time value; which of them count depends on the Kind.
struct Datetime {
  Date date;
  Time time;
  int offset_minutes = 0;  // offset datetimes only; Z is 0
  bool operator==(const Datetime&) const = default;
};

struct Member;

namespace detail {
struct Access;
}

// One TOML value. A default-constructed Value is an empty table.
//
// Values of a parsed document live in the document's memory; a copy of one
// (and every value built in memory) owns ordinary heap memory, so copies
// outlive the document they came from.
class Value {
 public:
  Value();
  Value(std::string s);       // NOLINT(google-explicit-constructor)
  Value(std::string_view s);  // NOLINT(google-explicit-constructor)
  Value(const char* s);       // NOLINT(google-explicit-constructor)
  Value(bool b);              // NOLINT(google-explicit-constructor)
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : Value(IntTag{}, static_cast<std::int64_t>(i)) {}  // NOLINT(google-explicit-constructor)

  static Value floating(double f);
  static Value datetime(Kind kind, const Datetime& dt);
  static Value table();
  static Value array(std::vector<Value> items = {});

  using Items = std::pmr::vector<Value>;
  using Members = std::pmr::vector<Member>;

  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind() const { return kind_; }
  Origin origin() const { return origin_; }
  // Where the value was read: the value's text; for a table with a header,
  // the header's key; for a table made by keys, the first key that made it.
  Span span() const { return span_; }

  bool is_string() const { return kind_ == Kind::string; }
  bool is_integer() const { return kind_ == Kind::integer; }
  bool is_float() const { return kind_ == Kind::floating; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_datetime() const;
  bool is_array() const { return kind_ == Kind::array; }
  bool is_table() const { return kind_ == Kind::table; }
  // An array written as [[name]] tables (not an inline array).
  bool is_array_of_tables() const { return origin_ == Origin::array_of_tables; }
  // A table or array written inline ({ ... } or [ ... ]).
  bool is_inline() const { return origin_ == Origin::inline_value; }

  // Typed reads: none when the kind differs (an integer is not a float).
  std::optional<std::string_view> as_string() const;
  std::optional<std::int64_t> as_integer() const;
  std::optional<double> as_float() const;
  std::optional<bool> as_bool() const;
  std::optional<Datetime> as_datetime() const;

  // Arrays (empty for other kinds).
  const Items& items() const;
  void push_back(Value v);

  // Tables (empty for other kinds), in the order the keys were written.
  const Members& members() const;
  const Value* find(std::string_view key) const;
  const Member* member(std::string_view key) const;
  // Replaces the value of `key` where it stands, or appends the key.
  Value& set(std::string key, Value v);
  // Removes `key`; false when it was not there.
  bool erase(std::string_view key);

 private:
  friend struct detail::Access;
  struct IntTag {};
  struct Children;
  struct ChildrenDeleter {
    void operator()(Children* c) const;
  };
  Value(IntTag, std::int64_t i);
  Value* find_mut(std::string_view key);
  std::pmr::memory_resource* resource() const { return s_.get_allocator().resource(); }
  Children& kids();
  void index_member(std::size_t at);
  void rebuild_index();

  Kind kind_ = Kind::table;
  Origin origin_ = Origin::value;
  bool explicit_ = false;  // defined by a header (tables) or [[ ]] (arrays)
  // Tables made by a dotted key remember the section that made them: a later
  // section may not extend them with dotted keys, nor give them a header.
  std::int32_t dotted_section_ = -1;
  Span span_;
  // Date-times are kept packed: values are many, and most are small.
  struct PackedDatetime {
    std::int16_t year;
    std::uint8_t month, day, hour, minute, second;
    std::uint32_t nanosecond;
    std::int16_t offset_minutes;
  };
  union Scalar {
    Scalar() : i(0) {}
    std::int64_t i;
    double f;
    bool b;
    PackedDatetime dt;
  } sc_;
  std::pmr::string s_;  // strings; its allocator is the value's memory
  std::unique_ptr<Children, ChildrenDeleter> kids_;  // items and members of arrays and tables
};

// One key of a table with its value.
struct Member {
  std::string key;
  Span key_span;  // where the (last part of the) key was written
  Value value;
};

struct Value::Children {
  explicit Children(std::pmr::memory_resource* r) : resource(r), items(r), members(r) {}
  std::pmr::memory_resource* resource;
  Items items;
  Members members;
  // Key -> position, kept for large tables only.
  std::unique_ptr<std::unordered_map<std::string, std::uint32_t>> index;
};

inline const Value::Items& Value::items() const {
  static const Items none;
  return kids_ ? kids_->items : none;
}

inline const Value::Members& Value::members() const {
  static const Members none;
  return kids_ ? kids_->members : none;
}

// Same data: kinds and contents equal, spans and layout ignored, table keys
// compared as sets. NaN equals NaN.
bool same_data(const Value& a, const Value& b);

}  // namespace reda_vovu_zira::toml
