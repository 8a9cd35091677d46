/*
 * Implements Value as a tagged record: the kind selects the scalar union, the pmr string, or a
 * lazily created Children block that holds array items and table members. Children is allocated
 * from the value's own memory resource, read from the string's allocator, and is freed through
 * that same resource. Tables keep their members in the order written and gain a key-to-position
 * hash index once they pass twelve members; set and erase keep that index in step through
 * index_member and rebuild_index. A copy rebuilds the whole tree on the default heap resource, and
 * same_data compares content structurally.
 */
#include "toml/value.hpp"

#include <cmath>

namespace reda_vovu_zira::toml {

namespace {
// Tables with more keys than this get a key index.
constexpr std::size_t kIndexFrom = 12;
}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::string: return "string";
    case Kind::integer: return "integer";
    case Kind::floating: return "float";
    case Kind::boolean: return "boolean";
    case Kind::offset_datetime: return "offset datetime";
    case Kind::local_datetime: return "local datetime";
    case Kind::local_date: return "local date";
    case Kind::local_time: return "local time";
    case Kind::array: return "array";
    case Kind::table: return "table";
  }
  // Reached only for a Kind outside the listed enumerators, such as one made by a cast.
  return "value";
}

Value::Value() = default;
Value::Value(std::string s) : kind_(Kind::string), s_(s) {}
Value::Value(std::string_view s) : kind_(Kind::string), s_(s) {}
Value::Value(const char* s) : kind_(Kind::string), s_(s) {}
Value::Value(bool b) : kind_(Kind::boolean) { sc_.b = b; }
Value::Value(IntTag, std::int64_t i) : kind_(Kind::integer) { sc_.i = i; }

Value Value::floating(double f) {
  Value v;
  v.kind_ = Kind::floating;
  v.sc_.f = f;
  return v;
}

Value Value::datetime(Kind kind, const Datetime& dt) {
  Value v;
  v.kind_ = kind;
  // Parts the kind does not have are zero, so that equal values compare equal.
  Datetime d = dt;
  if (kind == Kind::local_date) d.time = Time{};
  if (kind == Kind::local_time) d.date = Date{};
  if (kind != Kind::offset_datetime) d.offset_minutes = 0;
  // Packing narrows the year and the offset to 16 bits and the other date and time parts to 8
  // bits, so callers must keep them within those ranges; a year such as 1979 fits.
  v.sc_.dt = PackedDatetime{static_cast<std::int16_t>(d.date.year),   static_cast<std::uint8_t>(d.date.month),
                            static_cast<std::uint8_t>(d.date.day),     static_cast<std::uint8_t>(d.time.hour),
                            static_cast<std::uint8_t>(d.time.minute),  static_cast<std::uint8_t>(d.time.second),
                            d.time.nanosecond,                         static_cast<std::int16_t>(d.offset_minutes)};
  return v;
}

// A default Value already has kind table and no children, so nothing more is set.
Value Value::table() { return Value(); }

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::array;
  // An empty list leaves kids_ null, and items() then hands out the shared static empty vector.
  if (!items.empty()) {
    auto& to = v.kids().items;
    to.reserve(items.size());
    // Items are moved one at a time because the target vector allocates from the value's memory
    // resource and cannot take over the std::vector's buffer.
    for (Value& item : items) to.push_back(std::move(item));
  }
  return v;
}

Value::Value(const Value& other)
    : kind_(other.kind_),
      origin_(other.origin_),
      explicit_(other.explicit_),
      dotted_section_(other.dotted_section_),
      span_(other.span_),
      sc_(other.sc_),
      s_(other.s_, std::pmr::get_default_resource()) {
  // A copy owns ordinary heap memory, whatever memory the original lives in.
  if (other.kids_) {
    // kids() allocates from resource(), which is already the default resource because s_ was built
    // with it above.
    Children& k = kids();
    k.items.reserve(other.kids_->items.size());
    for (const Value& item : other.kids_->items) k.items.push_back(item);
    k.members.reserve(other.kids_->members.size());
    // Each member's value goes through this copy constructor, so nested tables and arrays also end
    // up on the heap.
    for (const Member& m : other.kids_->members) k.members.push_back(Member{m.key, m.key_span, m.value});
    // The index holds positions rather than pointers, so it is rebuilt over the copied members,
    // and only when the source had one.
    if (other.kids_->index) rebuild_index();
  }
}

void Value::ChildrenDeleter::operator()(Children* c) const {
  // Frees through the resource stored in Children, which is the one kids() allocated from.
  std::pmr::polymorphic_allocator<Children>(c->resource).delete_object(c);
}

Value::Children& Value::kids() {
  // Children is created on first use, so scalars and empty tables or arrays carry no block.
  if (!kids_) {
    std::pmr::memory_resource* r = resource();
    kids_.reset(std::pmr::polymorphic_allocator<Children>(r).new_object<Children>(r));
  }
  return *kids_;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first and then moving leaves this value with default-heap memory, as for any copy;
    // self-assignment is skipped.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value::~Value() = default;

bool Value::is_datetime() const {
  return kind_ == Kind::offset_datetime || kind_ == Kind::local_datetime || kind_ == Kind::local_date ||
         kind_ == Kind::local_time;
}

std::optional<std::string_view> Value::as_string() const {
  if (kind_ != Kind::string) return std::nullopt;
  return std::string_view(s_);
}

std::optional<std::int64_t> Value::as_integer() const {
  if (kind_ != Kind::integer) return std::nullopt;
  return sc_.i;
}

std::optional<double> Value::as_float() const {
  if (kind_ != Kind::floating) return std::nullopt;
  return sc_.f;
}

std::optional<bool> Value::as_bool() const {
  if (kind_ != Kind::boolean) return std::nullopt;
  return sc_.b;
}

std::optional<Datetime> Value::as_datetime() const {
  if (!is_datetime()) return std::nullopt;
  const PackedDatetime& p = sc_.dt;
  // Parts that the kind lacks come back as zero, because datetime() cleared them before packing.
  return Datetime{Date{p.year, p.month, p.day}, Time{p.hour, p.minute, p.second, p.nanosecond}, p.offset_minutes};
}

void Value::push_back(Value v) {
  // Any non-array is replaced by an empty array, which drops its old content, origin and span.
  if (kind_ != Kind::array) {
    *this = array();
  }
  kids().items.push_back(std::move(v));
}

const Value* Value::find(std::string_view key) const {
  const Member* m = member(key);
  return m ? &m->value : nullptr;
}

const Member* Value::member(std::string_view key) const {
  if (kind_ != Kind::table || !kids_) return nullptr;
  // With an index, lookup is one hash probe (a std::string is built from `key`); otherwise it is a
  // linear scan that returns the first match.
  if (kids_->index) {
    auto it = kids_->index->find(std::string(key));
    return it == kids_->index->end() ? nullptr : &kids_->members[it->second];
  }
  for (const Member& m : kids_->members)
    if (m.key == key) return &m;
  return nullptr;
}

// The const_cast only removes the const that std::as_const added, since *this is not const here.
Value* Value::find_mut(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

// Runs after a member is appended at `at`. Example: a table of 12 members has no index; appending
// a 13th makes the size 13, which is over 12, so rebuild_index indexes all 13.
void Value::index_member(std::size_t at) {
  Children& k = kids();
  if (k.index) {
    // emplace keeps any existing entry for the same key.
    k.index->emplace(k.members[at].key, static_cast<std::uint32_t>(at));
  } else if (k.members.size() > kIndexFrom) {
    rebuild_index();
  }
}

void Value::rebuild_index() {
  Children& k = kids();
  // At 12 members or fewer the index is dropped, for instance after an erase takes 13 down to 12,
  // and lookups fall back to the scan.
  if (k.members.size() <= kIndexFrom) {
    k.index.reset();
    return;
  }
  k.index = std::make_unique<std::unordered_map<std::string, std::uint32_t>>();
  k.index->reserve(k.members.size() * 2);
  for (std::size_t i = 0; i < k.members.size(); ++i)
    k.index->emplace(k.members[i].key, static_cast<std::uint32_t>(i));
}

Value& Value::set(std::string key, Value v) {
  // A non-table is first replaced by an empty table, losing its old content.
  if (kind_ != Kind::table) *this = table();
  // An existing key keeps its position and key_span; only its value is replaced.
  if (Value* existing = find_mut(key)) {
    *existing = std::move(v);
    return *existing;
  }
  kids().members.push_back(Member{std::move(key), Span{}, std::move(v)});
  // kids_ is non-null here because kids() ran on the line above.
  index_member(kids_->members.size() - 1);
  // The reference points into the members vector and is invalidated by the next append.
  return kids_->members.back().value;
}

bool Value::erase(std::string_view key) {
  if (kind_ != Kind::table || !kids_) return false;
  for (auto it = kids_->members.begin(); it != kids_->members.end(); ++it) {
    if (it->key == key) {
      // Only the first matching member is removed, and the members after it shift down one place,
      // so the index is rebuilt.
      kids_->members.erase(it);
      rebuild_index();
      return true;
    }
  }
  return false;
}

bool same_data(const Value& a, const Value& b) {
  // Kinds must match exactly, so integer 1 and float 1.0 differ.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::string: return *a.as_string() == *b.as_string();
    case Kind::integer: return *a.as_integer() == *b.as_integer();
    case Kind::floating: {
      double x = *a.as_float(), y = *b.as_float();
      // Any two NaNs are equal, whatever their sign.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      // The signbit check keeps 0.0 and -0.0 apart, which == alone treats as equal.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Kind::boolean: return *a.as_bool() == *b.as_bool();
    case Kind::offset_datetime:
    case Kind::local_datetime:
    case Kind::local_date:
    case Kind::local_time: return *a.as_datetime() == *b.as_datetime();
    case Kind::array: {
      if (a.items().size() != b.items().size()) return false;
      for (std::size_t i = 0; i < a.items().size(); ++i)
        if (!same_data(a.items()[i], b.items()[i])) return false;
      return true;
    }
    case Kind::table: {
      // Equal sizes plus a lookup in `b` for each key of `a` make the comparison ignore key order.
      if (a.members().size() != b.members().size()) return false;
      for (const Member& m : a.members()) {
        const Value* other = b.find(m.key);
        if (!other || !same_data(m.value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace reda_vovu_zira::toml
