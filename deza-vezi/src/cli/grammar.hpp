// The command grammar as data: a tree of command nodes with their arguments.
// The builders of each command record fill it in; the generic parser reads it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deza_vezi::cli {

// How an argument's values are read and what the record field holds.
enum class Kind {
  flag,           // boolean, false unless given
  text,           // one text (required, or with a default)
  optional_text,  // one text or nothing
  text_list,      // every occurrence, in command-line order
  count,          // unsigned 64-bit integer
  optional_i32,   // signed 32-bit integer or nothing
  optional_u32,   // unsigned 32-bit integer or nothing
};

// One accepted value of an argument restricted to a fixed set.
struct PossibleValue {
  std::string_view name;
  std::string_view help;
};

struct Arg {
  std::string id;          // the record field's name; the key in the parse result
  std::string long_name;   // without "--"; empty for a positional argument
  char short_name = 0;     // one-letter form, 0 when there is none
  std::string value_name;  // shown as <VALUE_NAME>
  std::string_view help;
  Kind kind = Kind::optional_text;
  bool required = false;
  std::string_view default_value;     // applied as if given; empty when there is none
  bool allow_hyphen_values = false;   // the next word is always this option's value
  bool split_commas = false;          // each value is also split at ","
  std::vector<PossibleValue> possible_values;  // empty: any text
  std::vector<std::string> conflicts_with;     // ids of arguments that may not appear with this one

  bool positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const { return kind != Kind::flag; }
  bool repeatable() const { return kind == Kind::text_list; }

  // Builder steps, so the grammar reads as a list of declarations.
  Arg& help_text(std::string_view h) & { help = h; return *this; }
  Arg&& help_text(std::string_view h) && { help = h; return std::move(*this); }
  Arg& short_form(char c) & { short_name = c; return *this; }
  Arg&& short_form(char c) && { short_name = c; return std::move(*this); }
  Arg& long_form(std::string name) & { long_name = std::move(name); return *this; }
  Arg&& long_form(std::string name) && { long_name = std::move(name); return std::move(*this); }
  Arg& value(std::string name) & { value_name = std::move(name); return *this; }
  Arg&& value(std::string name) && { value_name = std::move(name); return std::move(*this); }
  Arg& make_required() & { required = true; return *this; }
  Arg&& make_required() && { required = true; return std::move(*this); }
  Arg& defaults_to(std::string_view v) & { default_value = v; return *this; }
  Arg&& defaults_to(std::string_view v) && { default_value = v; return std::move(*this); }
  Arg& hyphen_values() & { allow_hyphen_values = true; return *this; }
  Arg&& hyphen_values() && { allow_hyphen_values = true; return std::move(*this); }
  Arg& comma_separated() & { split_commas = true; return *this; }
  Arg&& comma_separated() && { split_commas = true; return std::move(*this); }
  Arg& choices(std::vector<PossibleValue> values) & { possible_values = std::move(values); return *this; }
  Arg&& choices(std::vector<PossibleValue> values) && { possible_values = std::move(values); return std::move(*this); }
  Arg& conflicts(std::string other_id) & { conflicts_with.push_back(std::move(other_id)); return *this; }
  Arg&& conflicts(std::string other_id) && { conflicts_with.push_back(std::move(other_id)); return std::move(*this); }
};

// An option or flag named after its field: "api_url" becomes "--api-url <API_URL>".
Arg option(std::string id, Kind kind, std::string_view help = {});
Arg flag(std::string id, std::string_view help = {});
// A positional argument named after its field: "job_id" is shown as <JOB_ID>.
Arg positional(std::string id, Kind kind, std::string_view help = {});

struct Node {
  std::string name;
  std::string_view about;
  std::vector<Arg> args;      // positional ones in their order of position
  std::vector<Node> commands;  // sub-commands in registration (and display) order
  bool requires_command = false;
  bool help_when_empty = false;  // given no arguments at all: help on stderr, status 2
  std::string_view version;      // non-empty on the program node only

  explicit Node(std::string n, std::string_view about_text = {}) : name(std::move(n)), about(about_text) {}

  Node& arg(Arg a) & { args.push_back(std::move(a)); return *this; }
  Node&& arg(Arg a) && { args.push_back(std::move(a)); return std::move(*this); }
  Node& command(Node n) & { commands.push_back(std::move(n)); return *this; }
  Node&& command(Node n) && { commands.push_back(std::move(n)); return std::move(*this); }
  // Marks a group: a sub-command is required, and the bare group shows its help.
  Node& group() & { requires_command = true; help_when_empty = true; return *this; }
  Node&& group() && { requires_command = true; help_when_empty = true; return std::move(*this); }
  Node& about_text(std::string_view a) & { about = a; return *this; }
  Node&& about_text(std::string_view a) && { about = a; return std::move(*this); }

  const Node* find_command(std::string_view n) const;
  const Arg* find_arg(std::string_view id) const;
};

}  // namespace deza_vezi::cli
