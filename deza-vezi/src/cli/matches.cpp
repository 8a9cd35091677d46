/*
 * Stores each level's parsed values as entries keyed by id, in first-seen order, with the chosen
 * sub-command's result owned through `sub`, and lets a Reader move them into records. Reader::take
 * removes the front value of an entry on each read, so reading one id twice yields its values in
 * the order they were added; a further read counts as missing. Every read failure goes through
 * fail(), which keeps only the first for finish() to return.
 */
#include "cli/matches.hpp"

#include <fmt/format.h>

namespace deza_vezi::cli {

// Linear scan; the returned pointer points into `args`, so a later add() that appends a new entry
// can invalidate it.
Matches::Entry* Matches::find(std::string_view id) {
  for (auto& e : args)
    if (e.id == id) return &e;
  return nullptr;
}

// Repeated ids share one entry, e.g. two `env` values given in turn end as one entry holding both
// strings in that order.
void Matches::add(std::string_view id, Value v) {
  if (auto* e = find(id)) {
    e->values.push_back(std::move(v));
    return;
  }
  args.push_back(Entry{std::string(id), {}});
  args.back().values.push_back(std::move(v));
}

// Replaces any earlier command name and result; the given level is moved into a new heap object.
void Matches::set_command(std::string name, Matches m) {
  command = std::move(name);
  sub = std::make_unique<Matches>(std::move(m));
}

ParseError missing_subcommand() {
  return {ParseError::Kind::missing_subcommand, "a subcommand is required but one was not provided"};
}

ParseError invalid_subcommand(std::string_view name) {
  return {ParseError::Kind::invalid_subcommand, fmt::format("the subcommand '{}' wasn't recognized", name)};
}

ParseError missing_argument(std::string_view id) {
  return {ParseError::Kind::missing_required_argument,
          fmt::format("the following required argument was not provided: {}", id)};
}

template <typename T>
std::optional<T> Reader::take(std::string_view id, bool required) {
  auto* e = m_.find(id);
  // An absent id and an entry whose values were all taken are treated alike.
  if (e == nullptr || e->values.empty()) {
    if (required) fail(missing_argument(id));
    return std::nullopt;
  }
  auto* v = std::get_if<T>(&e->values.front());
  if (v == nullptr) {
    fail({ParseError::Kind::wrong_value_type, fmt::format("the argument '{}' holds a value of another type", id)});
    return std::nullopt;
  }
  T out = std::move(*v);
  e->values.erase(e->values.begin());
  return out;
}

// On failure the empty string only fills the record; finish() returns the pending error instead of
// it.
std::string Reader::text(std::string_view id) { return take<std::string>(id, true).value_or(std::string{}); }

std::optional<std::string> Reader::optional_text(std::string_view id) { return take<std::string>(id, false); }

std::vector<std::string> Reader::text_list(std::string_view id) {
  std::vector<std::string> out;
  auto* e = m_.find(id);
  // An absent id gives an empty list and is not a failure, so a list is never required.
  if (e == nullptr) return out;
  out.reserve(e->values.size());
  for (auto& v : e->values) {
    auto* s = std::get_if<std::string>(&v);
    if (s == nullptr) {
      fail({ParseError::Kind::wrong_value_type, fmt::format("the argument '{}' holds a value of another type", id)});
      return {};
    }
    out.push_back(std::move(*s));
  }
  e->values.clear();
  return out;
}

bool Reader::flag(std::string_view id) { return take<bool>(id, true).value_or(false); }

std::uint64_t Reader::count(std::string_view id) { return take<std::uint64_t>(id, true).value_or(0); }

std::optional<std::int32_t> Reader::optional_i32(std::string_view id) { return take<std::int32_t>(id, false); }

std::optional<std::uint32_t> Reader::optional_u32(std::string_view id) { return take<std::uint32_t>(id, false); }

// Both a name and a result are needed; the pointer is borrowed from `m.sub` and lives only as long
// as `m` keeps it.
std::optional<Chosen> chosen(Matches& m) {
  if (m.command.empty() || !m.sub) return std::nullopt;
  return Chosen{m.command, m.sub.get()};
}

}  // namespace deza_vezi::cli
