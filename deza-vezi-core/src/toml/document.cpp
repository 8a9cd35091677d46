/*
 * Keeps a parsed document's text and layout in one arena-backed state, answers reads by walking
 * the value tree, and makes each edit as byte splices. An edit derives ranges from the layout's
 * statement and section spans, builds the new text in with_splices, parses it as a fresh Document
 * and only then moves it into *this, so a failing step leaves the document unchanged. Offsets in
 * one splice set must all come from the document whose text is spliced.
 */
#include "toml/document.hpp"

#include <algorithm>

#include "toml/write.hpp"

namespace reda_vovu_zira::toml {

namespace {

bool blank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// An empty or blank line is not a comment line, so a blank line ends the upward walk of
// attached_start.
bool comment_line(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t");
  return i != std::string_view::npos && line[i] == '#';
}

// A step of a path given by a caller matches a step of a section's path when
// the keys agree and the caller named no element (all elements) or the same one.
bool step_matches(const Step& given, const Step& actual) {
  // A given step `servers` without an index matches any element of `servers`; a given element 1
  // matches only element 1.
  return given.key == actual.key && (!given.index || given.index == actual.index);
}

std::string describe(const Path& path) { return path.empty() ? std::string("the root table") : "`" + path_text(path) + "`"; }

}  // namespace

Document::Document() : s_(std::make_unique<detail::DocumentState>(0)) {
  detail::Failure failure;
  detail::parse(s_->text, s_->layout, failure);
}

// A copy is the same text parsed again, in memory of its own.
Document::Document(const Document& other) : Document(*parse(std::string(other.text()))) {}

Document& Document::operator=(const Document& other) {
  if (this != &other) *this = Document(other);
  return *this;
}

Document::Document(Document&& other) noexcept = default;
Document& Document::operator=(Document&& other) noexcept = default;
Document::~Document() = default;

Result<Document> Document::parse(std::string text, ParseError* detail) {
  Document doc(Shell{});
  doc.s_ = std::make_unique<detail::DocumentState>(text.size());
  doc.s_->text.assign(text);
  detail::Failure failure;
  if (!detail::parse(doc.s_->text, doc.s_->layout, failure)) {
    ParseError err{line_column(doc.text(), failure.span.begin), failure.message,
                   toml::report(doc.text(), failure.span, failure.message)};
    std::string report = err.report;
    if (detail) *detail = std::move(err);
    return Error{std::move(report)};
  }
  return doc;
}

// ---- reads ----

const Value* Document::get(const Path& table) const {
  // An index step needs an array and an in-range element; the final value must be a table, so a
  // path ending at a scalar or inline array gives null.
  const Value* v = &layout().root;
  for (const Step& s : table) {
    v = v->find(s.key);
    if (!v) return nullptr;
    if (s.index) {
      if (!v->is_array() || *s.index >= v->items().size()) return nullptr;
      v = &v->items()[*s.index];
    }
  }
  return v->is_table() ? v : nullptr;
}

const Value* Document::get(const Path& table, std::string_view key) const {
  const Value* t = get(table);
  return t ? t->find(key) : nullptr;
}

ItemKind Document::item_kind(const Path& table, std::string_view key) const {
  const Value* v = get(table, key);
  if (!v) return ItemKind::absent;
  if (v->is_array_of_tables()) return ItemKind::array_of_tables;
  if (v->is_table() && !v->is_inline()) return ItemKind::table;
  return ItemKind::value;
}

std::size_t Document::table_count(const Path& table, std::string_view array) const {
  const Value* v = get(table, array);
  return v && v->is_array_of_tables() ? v->items().size() : 0;
}

std::optional<std::size_t> Document::find_table(const Path& table, std::string_view array, std::string_view field,
                                                std::string_view value) const {
  const Value* v = get(table, array);
  if (!v || !v->is_array_of_tables()) return std::nullopt;
  for (std::size_t i = 0; i < v->items().size(); ++i) {
    const Value* f = v->items()[i].find(field);
    if (f && f->as_string() == value) return i;
  }
  return std::nullopt;
}

Result<std::string> Document::render_table(const Path& table) const {
  if (table.empty()) return text();
  auto own = own_section(table);
  // A table made only by dotted keys or deeper headers has no section of its own.
  if (!own) return fail("{} has no header of its own", describe(table));
  const auto& stmts = layout().stmts;
  const auto& sec = layout().sections[*own];
  std::string out(text().substr(stmts[sec.header].lines.end, block_end(*own) - stmts[sec.header].lines.end));
  for (std::size_t s : sections_under(table)) {
    if (s == *own) continue;
    const detail::Stmt& h = stmts[layout().sections[s].header];
    // Each sub-section is rewritten relative to `table`: attached comments, the header text before
    // the key such as `[[`, then the key from part table.size() on; for table {servers},
    // `[servers.web]` becomes `[web]`.
    std::size_t comments = attached_start(layout().sections[s].header);
    out.append(text(), comments, h.lines.begin - comments);
    out.append(text(), h.lines.begin, h.key.begin - h.lines.begin);
    std::size_t rest = layout().parts[h.first_part + table.size()].raw.begin;
    out.append(text(), rest, h.lines.end - rest);
    out.append(text(), h.lines.end, block_end(s) - h.lines.end);
  }
  return out;
}

// ---- layout helpers ----

std::size_t Document::line_start_before(std::size_t pos, std::size_t floor) const {
  // The start of the line that ends just before `pos` (pos is a line start or the end).
  if (pos <= floor) return floor;
  // After a newline, pos starts a line, so the search starts before that newline; otherwise pos
  // ends a last line without one. For "a\nbb\n" and pos 5, the newline at 1 is found and 2 is
  // returned.
  std::size_t search = text()[pos - 1] == '\n' ? pos - 1 : pos;
  if (search == 0) return 0;
  std::size_t nl = text().rfind('\n', search - 1);
  std::size_t start = nl == std::string::npos ? 0 : nl + 1;
  return std::max(start, floor);
}

std::size_t Document::attached_start(std::uint32_t header_stmt) const {
  const auto& stmts = layout().stmts;
  // Comment lines directly above the header belong to it; a blank or other line ends them, and the
  // walk never passes the previous statement.
  std::size_t floor = header_stmt > 0 ? stmts[header_stmt - 1].lines.end : 0;
  std::size_t p = stmts[header_stmt].lines.begin;
  while (p > floor) {
    std::size_t ls = line_start_before(p, floor);
    if (!comment_line(std::string_view(text()).substr(ls, p - ls))) break;
    p = ls;
  }
  return p;
}

std::size_t Document::block_end(std::size_t section) const {
  // Trailing blank lines, and comments set apart by a blank line, stay with the earlier section;
  // the last section runs to the end of the text.
  if (section + 1 < layout().sections.size()) return attached_start(layout().sections[section + 1].header);
  return text().size();
}

std::size_t Document::section_tail(std::size_t section) const {
  const auto& sec = layout().sections[section];
  // The result is the end of the section's last non-blank line: trailing blank lines are left out,
  // unattached comments are kept.
  std::size_t floor = sec.end > sec.first ? layout().stmts[sec.end - 1].lines.end : 0;
  std::size_t p = block_end(section);
  while (p > floor) {
    std::size_t ls = line_start_before(p, floor);
    if (!blank(std::string_view(text()).substr(ls, p - ls))) break;
    p = ls;
  }
  return p;
}

std::optional<std::size_t> Document::own_section(const Path& table) const {
  if (table.empty()) return 0;
  for (std::size_t s = 1; s < layout().sections.size(); ++s)
    if (layout().sections[s].path == table) return s;
  return std::nullopt;
}

std::vector<std::size_t> Document::sections_under(const Path& prefix) const {
  std::vector<std::size_t> out;
  for (std::size_t s = prefix.empty() ? 0 : 1; s < layout().sections.size(); ++s) {
    const Path& p = layout().sections[s].path;
    if (p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin(), step_matches)) out.push_back(s);
  }
  return out;
}

int Document::keyval_reach(const detail::Stmt& st, const Path& target) const {
  const Path& base = layout().sections[st.section].path;
  std::size_t total = base.size() + st.part_count;
  if (total < target.size()) return 0;
  // Steps inside the section's path compare with step_matches; the rest must be the key's part
  // names with no index, since a dotted key cannot name an element.
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (i < base.size()) {
      if (!step_matches(target[i], base[i])) return 0;
    } else {
      const detail::KeyPart& part = layout().parts[st.first_part + (i - base.size())];
      if (target[i].index || layout().name(text(), part) != target[i].key) return 0;
    }
  }
  if (base.size() >= target.size()) return 2;  // the whole statement sits inside the target's own table
  // For target {a, b}: in [a], `b = 1` gives 1 and `b.c = 1` gives 2; in the root, `a.b = 1` gives
  // 1; in [x], anything gives 0.
  return total == target.size() ? 1 : 2;
}

// ---- edits ----

Result<Document> Document::with_splices(std::string_view text, std::vector<Splice> splices) {
  // Sorted by start, then end, so an insertion goes before a range starting at the same offset; a
  // range starting before the previous one's end is refused.
  std::sort(splices.begin(), splices.end(),
            [](const Splice& a, const Splice& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t cur = 0;
  for (const Splice& s : splices) {
    if (s.begin < cur) return fail("overlapping edits");
    out.append(text, cur, s.begin - cur);
    out += s.text;
    cur = s.end;
  }
  out.append(text, cur, std::string::npos);
  ParseError err;
  // The spliced text is parsed from scratch into its own arena, and invalid text is refused here.
  auto doc = parse(std::move(out), &err);
  if (!doc) return fail("the edit would not leave a valid document: {}", err.message);
  return doc;
}

std::vector<Document::Splice> Document::removal(const Path& target) const {
  std::vector<Splice> ranges;
  for (const detail::Stmt& st : layout().stmts) {
    if (st.kind != detail::StmtKind::keyval) continue;
    // Statements of sections under the target go with their sections.
    if (layout().sections[st.section].path.size() >= target.size()) continue;
    // Whole statement lines go; comment lines above them lie outside the lines span and stay.
    if (keyval_reach(st, target) != 0) ranges.push_back(Splice{st.lines.begin, st.lines.end, {}});
  }
  for (std::size_t s : sections_under(target)) {
    if (s == 0) continue;
    // Each section at or under the target goes from its attached comments to its block end.
    ranges.push_back(Splice{attached_start(layout().sections[s].header), block_end(s), {}});
  }
  merge_and_trim(ranges);
  return ranges;
}

void Document::merge_and_trim(std::vector<Splice>& ranges) const {
  std::sort(ranges.begin(), ranges.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
  std::vector<Splice> merged;
  for (Splice& r : ranges) {
    if (!merged.empty() && r.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(std::move(r));
    }
  }
  // What reached the end of the document takes the blank lines before it along,
  // so that the document does not end with blank lines it did not end with.
  if (!merged.empty() && merged.back().end == text().size()) {
    Splice& last = merged.back();
    // For "a = 1\n\n[t]\nx = 1\n", removing [t] moves the range back over the blank line, leaving
    // "a = 1\n"; the walk stops at the previous range's end.
    std::size_t floor = merged.size() > 1 ? merged[merged.size() - 2].end : 0;
    while (last.begin > floor) {
      std::size_t ls = line_start_before(last.begin, floor);
      if (!blank(std::string_view(text()).substr(ls, last.begin - ls))) break;
      last.begin = ls;
    }
  }
  ranges = std::move(merged);
}

std::string Document::entry_text(const Path& array_path, const Value& entry) const {
  std::string nl(newline());
  return "[[" + path_text(array_path) + "]]" + nl + lines_text(entry, nl);
}

Status Document::set(const Path& table, std::string_view key, const Value& value) {
  if (!get(table)) return fail("no table {} in the document", describe(table));
  Path target = child(table, std::string(key));
  std::string nl(newline());

  // A statement that defines exactly the target, such as `b = 1` under [a] or `a.b = 1` in the
  // root for table {a} and key b, gets only its value span replaced.
  for (const detail::Stmt& st : layout().stmts) {
    if (st.kind == detail::StmtKind::keyval && layout().sections[st.section].path.size() <= table.size() &&
        keyval_reach(st, target) == 1) {
      DV_TRY_ASSIGN(Document next, with_splices(text(), {Splice{st.value.begin, st.value.end, value_text(value)}}));
      *this = std::move(next);
      return {};
    }
  }

  // Not a plain key line: clear whatever defines the key, then add the line.
  Document work;
  const Document* base = this;
  // An existing definition is removed first into `work`; every offset below comes from `base`, the
  // document whose text is spliced.
  if (get(table, key)) {
    DV_TRY_ASSIGN(work, with_splices(text(), removal(target)));
    base = &work;
  }
  auto own = base->own_section(table);
  if (!own) return fail("cannot add `{}` to {}: it has no header of its own", key, describe(table));
  const auto& sec = base->layout().sections[*own];
  // This local shadows text(), so the splice uses base's text with offsets from base's layout.
  std::string_view text = base->text();
  std::string line = key_text(key) + " = " + value_text(value) + nl;
  std::size_t at;
  // The root section has no header statement, so any statement in it is a key; another section
  // needs more than its header.
  bool keys_in_section = sec.end > sec.first + (*own == 0 ? 0 : 1);
  if (keys_in_section) {
    at = base->layout().stmts[sec.end - 1].lines.end;
  } else if (*own == 0 && base->layout().sections.size() > 1) {
    at = base->attached_start(base->layout().sections[1].header);
    line += nl;  // keep a blank line between the root keys and the first header
  } else if (*own == 0) {
    // A root with no keys and no headers: the line goes after the last non-blank line, before
    // trailing blank lines.
    at = base->section_tail(0);
  } else {
    at = base->layout().stmts[sec.header].lines.end;
  }
  // Text before the insertion point that lacks a final line break gets one, so the key starts its
  // own line.
  if (at > 0 && text[at - 1] != '\n') line.insert(0, nl);
  DV_TRY_ASSIGN(Document next, with_splices(text, {Splice{at, at, std::move(line)}}));
  *this = std::move(next);
  return {};
}

Result<bool> Document::remove(const Path& table, std::string_view key) {
  if (!get(table, key)) return false;
  std::vector<Splice> ranges = removal(child(table, std::string(key)));
  // No range means no statement or section reaches the key, so it lives inside an inline value
  // such as `a = { b = 1 }`.
  if (ranges.empty()) return fail("cannot remove `{}` from {}: it is written inside an inline value", key_text(key), describe(table));
  DV_TRY_ASSIGN(Document next, with_splices(text(), std::move(ranges)));
  *this = std::move(next);
  return true;
}

Status Document::append_table(const Path& table, std::string_view array, const Value& entry) {
  const Value* t = get(table);
  if (!t) return fail("no table {} in the document", describe(table));
  if (!entry.is_table()) return fail("a new [[{}]] entry must be a table", key_text(array));
  const Value* existing = t->find(array);
  Path array_path = child(table, std::string(array));
  if (existing && !existing->is_array_of_tables()) return fail("`{}` is not an array of tables", path_text(array_path));

  // For an existing array, the new table goes after the last element's header and sub-tables; for
  // a new one, after every section under `table`, which for the root means after the last section.
  std::vector<std::size_t> under =
      existing ? sections_under(child(table, std::string(array), existing->items().size() - 1)) : sections_under(table);
  if (under.empty()) return fail("cannot add tables to {}: it has no header of its own", describe(table));
  // section_tail keeps trailing blank lines after the entry; a blank line goes before the header
  // unless it lands at offset 0.
  std::size_t at = section_tail(under.back());
  std::string nl(newline());
  std::string insert;
  if (at > 0 && text()[at - 1] != '\n') insert += nl;
  if (at > 0) insert += nl;
  insert += entry_text(array_path, entry);
  DV_TRY_ASSIGN(Document next, with_splices(text(), {Splice{at, at, std::move(insert)}}));
  *this = std::move(next);
  return {};
}

Status Document::remove_table(const Path& table, std::string_view array, std::size_t index) {
  const Value* arr = get(table, array);
  Path array_path = child(table, std::string(array));
  if (!arr || !arr->is_array_of_tables()) return fail("`{}` is not an array of tables", path_text(array_path));
  if (index >= arr->items().size()) return fail("`{}` has no table {}", path_text(array_path), index);
  DV_TRY_ASSIGN(Document next, with_splices(text(), removal(child(table, std::string(array), index))));
  *this = std::move(next);
  return {};
}

Status Document::replace_tables(const Path& table, std::string_view array, std::span<const Value> entries) {
  if (!get(table)) return fail("no table {} in the document", describe(table));
  for (const Value& e : entries)
    if (!e.is_table()) return fail("a new [[{}]] entry must be a table", key_text(array));
  // An absent array also succeeds: remove returns false, which is still ok().
  if (entries.empty()) return remove(table, array).ok() ? Status{} : fail("cannot remove `{}`", key_text(array));

  Path array_path = child(table, std::string(array));
  const Value* existing = get(table, array);
  // A missing array, or one written as a value, is rebuilt on a copy, so a failure in any appended
  // entry leaves *this untouched.
  if (!existing || !existing->is_array_of_tables()) {
    Document work = *this;
    if (existing) DV_TRY(work.remove(table, array));
    for (const Value& e : entries) DV_TRY(work.append_table(table, array, e));
    *this = std::move(work);
    return {};
  }

  // Without an index the path matches every element, so these are all old tables with their
  // sub-tables.
  std::vector<std::size_t> under = sections_under(array_path);
  if (under.empty()) return fail("`{}` has no tables", path_text(array_path));
  std::vector<Splice> ranges;
  for (std::size_t s : under) ranges.push_back(Splice{attached_start(layout().sections[s].header), block_end(s), {}});
  merge_and_trim(ranges);
  // The new tables stand where the first old one stood, followed by the blank
  // lines that followed the old ones there.
  std::size_t first_end = ranges.front().end;
  // For "[[s]]\nx = 1\n\n[o]\n", the range ends at [o], tail is after "x = 1\n", and the blank
  // line is appended after the new entries.
  std::size_t last_section_in_first = under.front();
  for (std::size_t s : under)
    if (block_end(s) <= first_end) last_section_in_first = s;
  std::size_t tail = std::min(section_tail(last_section_in_first), first_end);
  std::string nl(newline());
  std::string insert;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) insert += nl;
    insert += entry_text(array_path, entries[i]);
  }
  insert.append(text(), tail, first_end - tail);
  // Later ranges keep empty text, so old tables standing apart from the first run are deleted and
  // all entries go here.
  std::size_t begin = ranges.front().begin;
  if (begin > 0 && first_end == text().size() && begin < attached_start(layout().sections[under.front()].header)) {
    // The trim took the blank lines before the old tables: keep one.
    insert.insert(0, nl);
  }
  if (begin > 0 && text()[begin - 1] != '\n') insert.insert(0, nl);
  ranges.front().text = std::move(insert);
  DV_TRY_ASSIGN(Document next, with_splices(text(), std::move(ranges)));
  *this = std::move(next);
  return {};
}

}  // namespace reda_vovu_zira::toml
