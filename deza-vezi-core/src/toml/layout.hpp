// What the parser records of a document's text besides its values: every
// statement (key/value line or table header) with the byte spans of its
// lines, key and value, and every section (the statements under one header),
// each with the address of the table it defines. Edits work on these spans.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "toml/access.hpp"
#include "toml/path.hpp"
#include "toml/value.hpp"

namespace reda_vovu_zira::toml::detail {

// One part of a (possibly dotted) key: its text as written. A bare key's name
// is that text; a quoted key's name is kept in Layout::quoted_names.
struct KeyPart {
  Span raw;
  std::uint32_t quoted = kBare;
  static constexpr std::uint32_t kBare = UINT32_MAX;
};

enum class StmtKind : std::uint8_t { keyval, table, array_table };

struct Stmt {
  StmtKind kind = StmtKind::keyval;
  Span lines;  // from the start of its first line to after its last line's newline
  Span key;    // the whole key (inside the brackets for a header)
  Span value;  // key/value statements: the value's text
  std::uint32_t first_part = 0;
  std::uint32_t part_count = 0;
  std::uint32_t section = 0;
};

struct Section {
  std::uint32_t header = kNoHeader;  // statement index of the header; kNoHeader for the root section
  std::uint32_t first = 0;           // first statement (the header itself when there is one)
  std::uint32_t end = 0;             // one past the last statement
  Path path;                         // the table the header defines, with element indices
  static constexpr std::uint32_t kNoHeader = UINT32_MAX;
};

struct Layout {
  explicit Layout(std::pmr::memory_resource* r = std::pmr::get_default_resource())
      : stmts(r), parts(r), quoted_names(r), sections(r), root(Access::make(Kind::table, Origin::root, Span{}, r)) {}

  std::pmr::vector<Stmt> stmts;
  std::pmr::vector<KeyPart> parts;
  std::pmr::vector<std::pmr::string> quoted_names;
  std::pmr::vector<Section> sections;  // sections[0] is the root section
  Value root;
  bool crlf = false;  // the first line break is "\r\n"

  std::string_view name(std::string_view text, const KeyPart& part) const {
    if (part.quoted == KeyPart::kBare) return text.substr(part.raw.begin, part.raw.end - part.raw.begin);
    return quoted_names[part.quoted];
  }
};

struct Failure {
  Span span;
  std::string message;
};

// Parses a whole document into `out` (whose vectors carry the memory to use).
// On failure fills `failure` and returns false.
bool parse(std::string_view text, Layout& out, Failure& failure);

// Maximum nesting of inline arrays and tables, and of the parts of one key.
inline constexpr int kMaxDepth = 128;

}  // namespace reda_vovu_zira::toml::detail
