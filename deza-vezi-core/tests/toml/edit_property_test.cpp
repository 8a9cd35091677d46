// Random edits on random documents: every edit that succeeds leaves a document
// that parses and whose values are exactly the old values with that one change;
// an edit that fails leaves the bytes untouched; a table rendered on its own
// reads back as the same table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <cmath>
#include <limits>

#include "generate.hpp"
#include "support.hpp"
#include "testkit/testkit.hpp"
#include "toml/document.hpp"
#include "toml/write.hpp"

namespace edit_property_test {

using namespace reda_vovu_zira::toml;

namespace {

// Paths of every table that has a header of its own (and the root).
void header_tables(const Value& t, const Path& at, std::vector<Path>& out) {
  // Arrays of tables add every element with its index, because each [[x]] entry has its own
  // header. Plain tables are added only when they came from a header, but they are searched either
  // way, since a table made by dotted keys can hold header tables below it. Inline tables are
  // never entered.
  for (const Member& m : t.members()) {
    if (m.value.is_array_of_tables()) {
      for (std::size_t i = 0; i < m.value.items().size(); ++i) {
        Path p = child(at, m.key, i);
        out.push_back(p);
        header_tables(m.value.items()[i], p, out);
      }
    } else if (m.value.is_table() && !m.value.is_inline()) {
      Path p = child(at, m.key);
      if (m.value.origin() == Origin::header) out.push_back(p);
      header_tables(m.value, p, out);
    }
  }
}

// The table at `path` inside a copy of a root value.
Value* locate(Value& root, const Path& path) {
  // Follows each step's key and then its optional index. The const `find` is reached through
  // `as_const` and the result cast back, so the model copy can be changed in place. A missing key
  // gives nullptr.
  Value* v = &root;
  for (const Step& s : path) {
    const Value* next = std::as_const(*v).find(s.key);
    if (!next) return nullptr;
    v = const_cast<Value*>(next);
    if (s.index) v = const_cast<Value*>(&v->items()[*s.index]);
  }
  return v;
}

// Builds random edit arguments from the test's shared rng, so seed 77 fixes the sequence of draws.
struct Random {
  std::mt19937& rng;
  // Uniform over 0 to n-1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  std::string text() {
    // The pieces include control bytes, quotes, backslashes, triple-quote runs and multibyte
    // UTF-8, so any string a set writes must be escaped correctly.
    static const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", "\n", "\t", "\r", "\x01", "\x7f", "é", "日", "🦀", "#", "=", "'''", "\"\"\""};
    std::string out;
    for (int i = pick(6); i > 0; --i) out += pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
    return out;
  }
  std::string key() {
    // The keys include an empty key, a space and a dot, so they need quoting when written.
    static const std::vector<std::string> keys = {"enabled", "id", "name", "env", "args", "a", "b", "x", "with space", "", "dot.ted", "é", "usages"};
    return keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))];
  }
  Value value(int depth = 0) {
    // Past depth 2 only cases 0–5 (scalars) can come up, which ends the recursion. Above that,
    // cases 6 and 7 make arrays and 8 makes a table, so arrays are twice as likely.
    switch (pick(depth > 2 ? 6 : 9)) {
      case 0: return Value(text());
      case 1: return Value(static_cast<std::int64_t>(pick(2000000)) - 1000000);
      case 2: {
        // The floats include negative zero, infinity, NaN, the smallest subnormal and a value near
        // the top of the range, the cases a writer most easily gets wrong.
        static const double fs[] = {0.5, -0.0, 1e300, 5e-324, std::numeric_limits<double>::infinity(), std::nan(""), 3.0, -2.25e-7};
        return Value::floating(fs[pick(8)]);
      }
      case 3: return Value(pick(2) == 0);
      case 4: {
        // The day stops at 28 so every month is valid. The fraction is 0, 123456000 or 246912000,
        // and the last field is -90, 0 or 90.
        Datetime dt{Date{1 + pick(9999), 1 + pick(12), 1 + pick(28)}, Time{pick(24), pick(60), pick(60), static_cast<std::uint32_t>(pick(3)) * 123456000u}, pick(3) * 90 - 90};
        static const Kind kinds[] = {Kind::offset_datetime, Kind::local_datetime, Kind::local_date, Kind::local_time};
        return Value::datetime(kinds[pick(4)], dt);
      }
      case 5: return Value(key());
      case 6:
      case 7: {
        Value arr = Value::array();
        for (int i = pick(4); i > 0; --i) arr.push_back(value(depth + 1));
        return arr;
      }
      default: return table(depth + 1);
    }
  }
  Value table(int depth = 0) {
    Value t = Value::table();
    for (int i = pick(4); i > 0; --i) t.set(key(), value(depth + 1));
    return t;
  }
};

}  // namespace

TEST(TomlEditProperty, RandomEditsChangeExactlyWhatTheySay) {
  std::mt19937 rng(77);
  Random r{rng};
  std::vector<std::string> corpus;
  for (const auto& f : toml_test::files_in(toml_test::fixtures() / "roundtrip")) corpus.push_back(testkit::read_file(f));
  int edits = 0, refused = 0;
  // Rounds until more than 500 edits went through, then as many more as two
  // seconds allow; 3000 rounds at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int round = 0; round < 3000 && (edits <= 500 || std::chrono::steady_clock::now() < deadline); ++round) {
    // Every fourth round takes the next fixture in turn; the other rounds generate a document,
    // which may not parse and is then skipped.
    std::string text = round % 4 == 0 ? corpus[static_cast<std::size_t>(round / 4) % corpus.size()] : toml_test::generate_document(rng);
    auto parsed = Document::parse(text);
    if (!parsed) continue;
    Document doc = std::move(*parsed);
    for (int step = 0; step < 6; ++step) {
      // The root is always in the list, so the pick below always has at least one table.
      std::vector<Path> tables{Path{}};
      header_tables(doc.root(), {}, tables);
      Path t = tables[static_cast<std::size_t>(r.pick(static_cast<int>(tables.size())))];
      // `expected` is a copy of the data model. Each edit is applied both to the document and, by
      // hand, to this copy, and the two are compared afterwards.
      Value expected = doc.root();
      Value* et = locate(expected, t);
      ASSERT_NE(et, nullptr);
      std::string before = doc.render();
      std::string key = r.key();
      std::string what;
      reda_vovu_zira::Status st;
      // Cases 0 and 1 both set a value, making set twice as likely as remove, append, remove_table
      // or replace.
      switch (r.pick(6)) {
        case 0:
        case 1: {
          Value v = r.value();
          what = "set " + path_text(t) + " " + key + " = " + value_text(v);
          st = doc.set(t, key, v);
          // The model is changed even when the document refuses the edit; a refusal only checks
          // the bytes, so the stale copy is never compared.
          et->set(key, v);
          break;
        }
        case 2: {
          what = "remove " + path_text(t) + " " + key;
          auto removed = doc.remove(t, key);
          st = removed.ok() ? reda_vovu_zira::Status{} : reda_vovu_zira::Status{std::move(removed).take_error()};
          if (removed.ok()) {
            // `remove` reports whether a key was there, and that must match what erasing it from
            // the model reports.
            EXPECT_EQ(*removed, et->erase(key)) << what;
          }
          break;
        }
        case 3: {
          Value e = r.table();
          what = "append " + path_text(t) + " " + key + " = " + value_text(e);
          st = doc.append_table(t, key, e);
          const Value* old = std::as_const(*et).find(key);
          // On the model, append extends an existing array of tables, or starts a new array
          // holding just this entry.
          if (old) {
            Value arr = *old;
            arr.push_back(e);
            et->set(key, arr);
          } else {
            et->set(key, Value::array({e}));
          }
          break;
        }
        case 4: {
          std::size_t n = doc.table_count(t, key);
          // The index is picked among the entries that exist; with none, index 0 is tried anyway.
          std::size_t i = n == 0 ? 0 : static_cast<std::size_t>(r.pick(static_cast<int>(n)));
          what = "remove_table " + path_text(t) + " " + key + " " + std::to_string(i);
          st = doc.remove_table(t, key, i);
          // The model changes only when the index is in range, and removing the last entry removes
          // the key itself.
          if (const Value* old = std::as_const(*et).find(key); old && i < old->items().size()) {
            std::vector<Value> items(old->items().begin(), old->items().end());
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
            if (items.empty()) {
              et->erase(key);
            } else {
              et->set(key, Value::array(items));
            }
          }
          break;
        }
        default: {
          std::vector<Value> entries;
          for (int i = r.pick(3); i > 0; --i) entries.push_back(r.table());
          what = "replace " + path_text(t) + " " + key;
          st = doc.replace_tables(t, key, entries);
          // Replacing with an empty list deletes the key from the model.
          if (entries.empty()) {
            et->erase(key);
          } else {
            et->set(key, Value::array(entries));
          }
          break;
        }
      }
      if (!st.ok()) {
        ++refused;
        if (std::getenv("TOML_PRINT_REFUSED")) std::cout << "REFUSED " << st.error() << "\n";
        // A refused edit must leave every byte as it was.
        ASSERT_EQ(doc.render(), before) << what << ": " << st.error();
        continue;
      }
      ++edits;
      // A successful edit must render text that parses again and holds exactly the model's values.
      auto reread = Document::parse(doc.render());
      ASSERT_TRUE(reread.ok()) << what << "\n" << reread.error() << "\n--- before ---\n" << before;
      ASSERT_TRUE(same_data(reread->root(), expected)) << what << "\n--- before ---\n" << before << "\n--- after ---\n" << doc.render();
    }
    // Every table with a header renders on its own as the same table.
    std::vector<Path> tables;
    // After six edits, every table with a header must render alone and read back as the same data.
    header_tables(doc.root(), {}, tables);
    for (const Path& t : tables) {
      auto rendered = doc.render_table(t);
      ASSERT_TRUE(rendered.ok()) << path_text(t) << ": " << rendered.error();
      auto alone = Document::parse(*rendered);
      ASSERT_TRUE(alone.ok()) << path_text(t) << "\n" << *rendered << "\n" << alone.error();
      EXPECT_TRUE(same_data(alone->root(), *doc.get(t))) << path_text(t) << "\n--- document ---\n" << doc.render();
    }
  }
  // Because of the loop condition, this fails only if 3000 rounds ended before 500 edits
  // succeeded.
  EXPECT_GT(edits, 500);
  std::cout << edits << " edits applied, " << refused << " refused\n";
}

}  // namespace edit_property_test
