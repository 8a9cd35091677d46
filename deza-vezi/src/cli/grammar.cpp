/*
 * Builds Arg values whose displayed names are derived from the field id, and finds commands and
 * arguments on a Node by name. Only positional() leaves long_name empty, which makes
 * Arg::positional() true.
 */
#include "cli/grammar.hpp"

#include <algorithm>

namespace deza_vezi::cli {
namespace {

std::string long_name_of(std::string_view id) {
  std::string s(id);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::string value_name_of(std::string_view id) {
  std::string s(id);
  // Only ASCII a–z are upper-cased, so "job_id" gives "JOB_ID" with the underscore kept.
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

Arg option(std::string id, Kind kind, std::string_view help) {
  Arg a;
  a.long_name = long_name_of(id);
  a.value_name = value_name_of(id);
  // id is moved only after both names have been derived from it; moving it first would derive them
  // from a moved-from string.
  a.id = std::move(id);
  a.kind = kind;
  a.help = help;
  return a;
}

Arg flag(std::string id, std::string_view help) {
  Arg a;
  a.long_name = long_name_of(id);
  a.id = std::move(id);
  a.kind = Kind::flag;
  a.help = help;
  return a;
}

Arg positional(std::string id, Kind kind, std::string_view help) {
  Arg a;
  a.value_name = value_name_of(id);
  a.id = std::move(id);
  a.kind = kind;
  a.help = help;
  return a;
}

// A linear scan that returns the first match, or nullptr. The pointer refers into commands and
// becomes invalid once that vector grows.
const Node* Node::find_command(std::string_view n) const {
  for (const auto& c : commands)
    if (c.name == n) return &c;
  return nullptr;
}

const Arg* Node::find_arg(std::string_view id) const {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

}  // namespace deza_vezi::cli
