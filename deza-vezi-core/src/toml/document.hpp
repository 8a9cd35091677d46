// A TOML 1.0 document that keeps every byte of its text. Rendering an unedited
// document gives back exactly the bytes that were parsed; an edit rewrites only
// the lines it concerns and leaves comments, blank lines, spacing, quoting, key
// order and line endings of everything else as they were.
//
// Reads go through the value tree (`root()`, `get`), whose values carry the
// byte spans they were read from (`report` turns a span into the quoted error
// report). Tables are addressed with a Path: {} is the root table,
// toml::entry("mcp_servers", 2) the third [[mcp_servers]] table.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "toml/arena.hpp"
#include "toml/layout.hpp"
#include "toml/path.hpp"
#include "toml/report.hpp"
#include "toml/value.hpp"

namespace reda_vovu_zira::toml {

// Where a parse failed: the position, the reader's message, and the whole
// multi-line report that quotes the line.
struct ParseError {
  LineColumn at;
  std::string message;
  std::string report;
};

// What a key of a table holds, as an editor needs to tell it.
enum class ItemKind {
  absent,
  value,            // a scalar, an inline array or an inline table
  table,            // a table written with a header, made by a deeper header, or by dotted keys
  array_of_tables,  // [[name]] tables
};

namespace detail {
// What a document owns, all in its own arena.
struct DocumentState {
  explicit DocumentState(std::size_t text_size)
      : arena(text_size), text(arena.resource()), layout(arena.resource()) {}
  Arena arena;
  std::pmr::string text;
  Layout layout;
};
}  // namespace detail

class Document {
 public:
  // The empty document.
  Document();
  Document(const Document& other);
  Document& operator=(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  ~Document();

  // Parses a whole document. The error text is the report ("TOML parse error
  // at line L, column C" ...); `detail`, when given, receives its parts.
  static Result<Document> parse(std::string text, ParseError* detail = nullptr);

  // The document's text: byte for byte what was parsed, with the edits made since.
  std::string_view text() const { return s_->text; }
  std::string render() const { return std::string(text()); }
  // "\r\n" when the document's first line break is one, else "\n". New lines use it.
  std::string_view newline() const { return s_->layout.crlf ? "\r\n" : "\n"; }

  // ---- reads ----

  const Value& root() const { return s_->layout.root; }
  // The table at `table`; null when there is none (or the path names no table).
  const Value* get(const Path& table) const;
  // The value of `key` in the table at `table`; null when absent.
  const Value* get(const Path& table, std::string_view key) const;
  ItemKind item_kind(const Path& table, std::string_view key) const;
  // The number of [[array]] tables in the table at `table` (0 when absent or written inline).
  std::size_t table_count(const Path& table, std::string_view array) const;
  // The index of the first [[array]] table of `table` whose `field` is a
  // string equal (byte for byte) to `value`. Tables whose field is missing or
  // not a string never match; an inline array never matches.
  std::optional<std::size_t> find_table(const Path& table, std::string_view array, std::string_view field,
                                        std::string_view value) const;
  LineColumn position(std::size_t offset) const { return line_column(text(), offset); }
  // The quoted report for a span of this document, ending with `message`.
  std::string report(Span span, std::string_view message) const { return toml::report(text(), span, message); }
  // One table with its sub-tables as a standalone document: the body under its
  // header, and the headers of its sub-tables written relative to it. The
  // root's rendering is the whole text.
  Result<std::string> render_table(const Path& table) const;

  // ---- edits ----
  // Each edit either succeeds or leaves the document exactly as it was.

  // Assigns `value` to `key` of the table at `table`. A key written as a plain
  // `key = value` line keeps its place, its comments and its line's trailing
  // comment; only the value's text changes. Otherwise every earlier definition
  // of the key (dotted keys, sub-table headers) is removed and a new line is
  // appended after the table's last key (for the root: after the last root
  // key, before the first header and the comments attached to it).
  Status set(const Path& table, std::string_view key, const Value& value);
  // Removes `key` of the table at `table` with everything that defines it:
  // its key/value lines (the comment lines above a key stay), and sub-tables
  // with their headers, bodies and attached comments. True when something was removed.
  Result<bool> remove(const Path& table, std::string_view key);
  // Appends one [[array]] table (`entry` must be a table) after the array's
  // last table and its sub-tables, or, for a new array, after the last part of
  // `table` (for the root: at the end of the document), one blank line before
  // the new header.
  Status append_table(const Path& table, std::string_view array, const Value& entry);
  // Removes table `index` of [[array]] with its header, body, sub-tables and
  // the comment lines attached above its headers.
  Status remove_table(const Path& table, std::string_view array, std::size_t index);
  // Replaces the whole array with `entries` (tables), written in the default
  // style where the first old table stood (the end of the document when the
  // array was absent or written inline). No entries removes the key.
  Status replace_tables(const Path& table, std::string_view array, std::span<const Value> entries);

 private:
  struct Shell {};
  explicit Document(Shell) {}
  struct Splice {
    std::size_t begin;
    std::size_t end;
    std::string text;
  };
  static Result<Document> with_splices(std::string_view text, std::vector<Splice> splices);
  const detail::Layout& layout() const { return s_->layout; }

  std::size_t attached_start(std::uint32_t header_stmt) const;
  std::size_t block_end(std::size_t section) const;
  std::size_t section_tail(std::size_t section) const;
  std::size_t line_start_before(std::size_t pos, std::size_t floor) const;
  std::optional<std::size_t> own_section(const Path& table) const;
  std::vector<std::size_t> sections_under(const Path& prefix) const;
  // 0: the keyval does not reach `target`; 1: it defines `target`; 2: it defines something inside it.
  int keyval_reach(const detail::Stmt& st, const Path& target) const;
  std::vector<Splice> removal(const Path& target) const;
  void merge_and_trim(std::vector<Splice>& ranges) const;
  std::string entry_text(const Path& array_path, const Value& entry) const;

  std::unique_ptr<detail::DocumentState> s_;
};

}  // namespace reda_vovu_zira::toml
