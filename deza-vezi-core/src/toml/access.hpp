// Internal: the parser's and the editor's access to the parts of a Value that
// its public interface keeps read-only (origin, span, definition flags).
#pragma once

#include <string>

#include "toml/value.hpp"

namespace reda_vovu_zira::toml::detail {

struct Access {
  static Value make(Kind kind, Origin origin, Span span) {
    Value v;
    v.kind_ = kind;
    v.origin_ = origin;
    v.span_ = span;
    return v;
  }
  static void set_origin(Value& v, Origin o) { v.origin_ = o; }
  static void set_span(Value& v, Span s) { v.span_ = s; }
  static bool& explicit_flag(Value& v) { return v.explicit_; }
  static std::int32_t& dotted_section(Value& v) { return v.dotted_section_; }
  static Value* find(Value& table, std::string_view key) { return table.find_mut(key); }
  static std::vector<Value>& items(Value& v) { return v.items_; }
  // Appends a key the caller knows is new.
  static Value& add(Value& table, std::string key, Span key_span, Value v) {
    table.members_.push_back(Member{std::move(key), key_span, std::move(v)});
    table.index_member(table.members_.size() - 1);
    return table.members_.back().value;
  }
};

}  // namespace reda_vovu_zira::toml::detail
