// Internal: the parser's and the editor's access to the parts of a Value that
// its public interface keeps read-only (origin, span, definition flags).
#pragma once

#include <memory>
#include <string>

#include "toml/value.hpp"

namespace reda_vovu_zira::toml::detail {

struct Access {
  // A table or array whose children live in `memory`.
  static Value make(Kind kind, Origin origin, Span span, std::pmr::memory_resource* memory) {
    Value v;
    v.kind_ = kind;
    v.origin_ = origin;
    v.span_ = span;
    // Assignment would keep the old allocator: the member is rebuilt instead.
    std::destroy_at(&v.s_);
    std::construct_at(&v.s_, memory);
    return v;
  }
  static Value string(std::pmr::string s) {
    Value v;
    v.kind_ = Kind::string;
    std::destroy_at(&v.s_);
    std::construct_at(&v.s_, std::move(s));
    return v;
  }
  static std::pmr::memory_resource* memory(const Value& v) { return v.resource(); }
  static void set_origin(Value& v, Origin o) { v.origin_ = o; }
  static void set_span(Value& v, Span s) { v.span_ = s; }
  static bool& explicit_flag(Value& v) { return v.explicit_; }
  static std::int32_t& dotted_section(Value& v) { return v.dotted_section_; }
  static Value* find(Value& table, std::string_view key) { return table.find_mut(key); }
  static Value::Items& items(Value& v) { return v.kids().items; }
  static void reserve_members(Value& table, std::size_t n) { table.kids().members.reserve(n); }
  // Moves the items of `scratch` into `v` in a vector of exactly their size;
  // `scratch` keeps its capacity for the next use.
  static void move_items(Value& scratch, Value& v) {
    auto& from = scratch.kids().items;
    if (from.empty()) return;
    auto& to = v.kids().items;
    to.reserve(from.size());
    for (Value& item : from) to.push_back(std::move(item));
    from.clear();
  }
  static void move_members(Value& scratch, Value& v) {
    auto& k = scratch.kids();
    if (k.members.empty()) return;
    auto& to = v.kids().members;
    to.reserve(k.members.size());
    for (Member& m : k.members) to.push_back(std::move(m));
    k.members.clear();
    k.index.reset();
    v.rebuild_index();
  }
  // Appends a key the caller knows is new.
  static Value& add(Value& table, std::string_view key, Span key_span, Value v) {
    auto& k = table.kids();
    auto& members = k.members;
    members.push_back(Member{std::string(key), key_span, std::move(v)});
    table.index_member(members.size() - 1);
    return members.back().value;
  }
};

}  // namespace reda_vovu_zira::toml::detail
