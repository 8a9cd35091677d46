/*
 * Helpers here check parsed TOML against Python's tomllib. python_with_tomllib finds an
 * interpreter that can import it. tomllib_read runs a dump script once over a list of files and
 * reads back one JSON line per file. difference walks our Value tree beside tomllib's tagged JSON
 * and returns the first mismatch with its path. Scalars are compared as a type name plus our value
 * formatted as text, except floats, which are compared as numbers. files_in sorts its result,
 * which keeps files and tomllib results paired by index.
 */
#include "support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "testkit/testkit.hpp"

namespace toml_test {

using reda_vovu_zira::json::Json;
using namespace reda_vovu_zira::toml;

std::filesystem::path fixtures() { return testkit::source_dir() / "testing" / "fixtures" / "toml"; }

// The absolute path is tried before whatever python3 the PATH resolves. The first one that exits 0
// after importing tomllib is returned.
std::optional<std::string> python_with_tomllib() {
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    auto r = testkit::run({candidate, "-c", "import tomllib"});
    if (r.status == 0) return std::string(candidate);
  }
  return std::nullopt;
}

// The file list goes into a temporary folder, one path per line, and the script writes its answers
// to "out" in the same folder, one JSON document per line. If the script exits nonzero, the result
// is empty; callers catch this by comparing its size with the file count.
std::vector<Json> tomllib_read(const std::string& python, const std::vector<std::filesystem::path>& files) {
  testkit::TempDir dir;
  std::string list;
  for (const auto& f : files) list += f.string() + "\n";
  testkit::write_file(dir / "list", list);
  auto r = testkit::run({python, (fixtures() / "tomllib_dump.py").string(), (dir / "list").string(), (dir / "out").string()});
  std::vector<Json> out;
  if (r.status != 0) return out;
  std::istringstream lines(testkit::read_file(dir / "out"));
  for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
  return out;
}

namespace {

std::string two(int v) { return fmt::format("{:02}", v); }

std::string date_iso(const Date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }
std::string time_iso(const Time& t) {
  // Fractional seconds always take six digits, as microseconds with the nanoseconds truncated. For
  // example, 7:05:09 with 123456789 ns gives "07:05:09.123456".
  return fmt::format("{}:{}:{}.{:06}", two(t.hour), two(t.minute), two(t.second), t.nanosecond / 1000);
}

// nan, inf and -inf arrive as words and are matched by class. Any other text is parsed and must be
// exactly equal and have the same sign bit, so 0.0 and -0.0, which == alone treats as equal, are
// told apart.
bool same_float(double ours, const std::string& theirs) {
  if (theirs == "nan") return std::isnan(ours);
  if (theirs == "inf") return std::isinf(ours) && ours > 0;
  if (theirs == "-inf") return std::isinf(ours) && ours < 0;
  double t = std::strtod(theirs.c_str(), nullptr);
  return t == ours && std::signbit(t) == std::signbit(ours);
}

}  // namespace

std::optional<std::string> difference(const Value& ours, const Json& theirs, const std::string& where) {
  auto at = [&](const std::string& what) { return fmt::format("{}: {}", where.empty() ? "<root>" : where, what); };
  if (ours.is_table()) {
    // A tagged scalar is an object with exactly two keys, "type" and "value", both strings.
    // Without this check such an object would pass as a table.
    bool tagged_scalar = theirs.is_object() && theirs.size() == 2 && theirs.contains("type") &&
                         theirs["type"].is_string() && theirs.contains("value") && theirs["value"].is_string();
    if (!theirs.is_object() || tagged_scalar)
      return at("tomllib has no table here");
    // Comparing the counts first catches keys that only tomllib has. The loop then catches keys
    // that only we have.
    if (theirs.size() != ours.members().size())
      return at(fmt::format("{} keys here, tomllib has {}", ours.members().size(), theirs.size()));
    for (const Member& m : ours.members()) {
      if (!theirs.contains(m.key)) return at(fmt::format("tomllib lacks key '{}'", m.key));
      // The path grows by "." + key and "[i]". The root's path is empty, so a path reads like
      // ".servers[0].port".
      if (auto d = difference(m.value, theirs[m.key], where + "." + m.key)) return d;
    }
    return std::nullopt;
  }
  if (ours.is_array()) {
    if (!theirs.is_array()) return at("tomllib has no array here");
    if (theirs.size() != ours.items().size()) return at("array lengths differ");
    for (std::size_t i = 0; i < ours.items().size(); ++i)
      if (auto d = difference(ours.items()[i], theirs[i], fmt::format("{}[{}]", where, i))) return d;
    return std::nullopt;
  }
  // Anything that is neither a table nor an array is a scalar, so tomllib must hold a tagged
  // object here.
  if (!theirs.is_object() || !theirs.contains("type")) return at("tomllib has a container here");
  std::string type = theirs["type"].get<std::string>();
  std::string value = theirs["value"].get<std::string>();
  std::string mine_type, mine_value;
  switch (ours.kind()) {
    case Kind::string: mine_type = "string"; mine_value = std::string(*ours.as_string()); break;
    case Kind::integer: mine_type = "integer"; mine_value = std::to_string(*ours.as_integer()); break;
    case Kind::boolean: mine_type = "bool"; mine_value = *ours.as_bool() ? "true" : "false"; break;
    case Kind::floating:
      // Floats return early because they skip the text comparison at the end.
      if (type != "float") return at("tomllib has a " + type + ", we a float");
      if (!same_float(*ours.as_float(), value)) return at(fmt::format("float {} vs tomllib {}", *ours.as_float(), value));
      return std::nullopt;
    case Kind::offset_datetime: {
      const Datetime dt = *ours.as_datetime();
      // The sign and the size of the offset are formatted apart. For example, -330 minutes gives m
      // = 330 and the text "-05:30".
      int m = dt.offset_minutes < 0 ? -dt.offset_minutes : dt.offset_minutes;
      mine_type = "datetime";
      mine_value = date_iso(dt.date) + "T" + time_iso(dt.time) +
                   fmt::format("{}{:02}:{:02}", dt.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
      break;
    }
    case Kind::local_datetime:
      mine_type = "datetime-local";
      mine_value = date_iso(ours.as_datetime()->date) + "T" + time_iso(ours.as_datetime()->time);
      break;
    case Kind::local_date: mine_type = "date-local"; mine_value = date_iso(ours.as_datetime()->date); break;
    case Kind::local_time: mine_type = "time-local"; mine_value = time_iso(ours.as_datetime()->time); break;
    default: break;
  }
  if (type != mine_type || value != mine_value)
    return at(fmt::format("we read {} {:?}, tomllib {} {:?}", mine_type, mine_value, type, value));
  return std::nullopt;
}

// Only regular files whose extension, dot included, equals ext are kept. Sorting gives a fixed
// order from run to run.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir, const std::string& ext) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ext) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace toml_test
