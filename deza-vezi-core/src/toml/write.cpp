/*
 * Turns Value trees into TOML text for new content. value_text switches on the kind and recurses
 * into arrays and tables to give one-line forms, and key_text, path_text and lines_text are built
 * from it and from string_text. Helpers in the anonymous namespace spell floats, dates, times and
 * offsets. Origins and spans are never read, so written values carry none of their source layout.
 */
#include "toml/write.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace reda_vovu_zira::toml {

namespace {

bool bare(std::string_view key) {
  // An empty key is not bare, so it is written quoted as a basic string.
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string float_text(double f) {
  // NaN of either sign is written as nan; infinities keep their sign.
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  // to_chars gives the shortest form that reads back as the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  std::string out(buf, end);
  // A float that prints like an integer gets ".0", so 3.0 becomes "3.0" rather than the integer
  // "3"; "1e+20" already has an "e" and is kept as it is.
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

std::string date_text(const Date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string time_text(const Time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    // Nanoseconds are padded to nine digits and trailing zeros are then trimmed: 500000000 gives
    // ".5", and 1200 gives ".0000012".
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

std::string offset_text(int minutes) {
  // A zero offset is written as Z; -330 gives "-05:30".
  if (minutes == 0) return "Z";
  int m = minutes < 0 ? -minutes : minutes;
  return fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', m / 60, m % 60);
}

}  // namespace

std::string key_text(std::string_view key) { return bare(key) ? std::string(key) : string_text(key); }

std::string path_text(const Path& path) {
  std::string out;
  for (const Step& s : path) {
    if (!out.empty()) out += '.';
    out += key_text(s.key);
  }
  return out;
}

std::string string_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    // Working on unsigned bytes keeps UTF-8 bytes at or above 0x80 out of the control check, so
    // they are copied through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string value_text(const Value& v) {
  switch (v.kind()) {
    case Kind::string: return string_text(*v.as_string());
    case Kind::integer: return fmt::format("{}", *v.as_integer());
    case Kind::floating: return float_text(*v.as_float());
    case Kind::boolean: return *v.as_bool() ? "true" : "false";
    case Kind::offset_datetime:
      return date_text(v.as_datetime()->date) + "T" + time_text(v.as_datetime()->time) +
             offset_text(v.as_datetime()->offset_minutes);
    case Kind::local_datetime: return date_text(v.as_datetime()->date) + "T" + time_text(v.as_datetime()->time);
    case Kind::local_date: return date_text(v.as_datetime()->date);
    case Kind::local_time: return time_text(v.as_datetime()->time);
    case Kind::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += ", ";
        out += value_text(v.items()[i]);
      }
      return out + "]";
    }
    case Kind::table: {
      // An empty table is "{}" rather than "{  }".
      if (v.members().empty()) return "{}";
      std::string out = "{ ";
      for (std::size_t i = 0; i < v.members().size(); ++i) {
        if (i > 0) out += ", ";
        out += key_text(v.members()[i].key) + " = " + value_text(v.members()[i].value);
      }
      return out + " }";
    }
  }
  return {};
}

std::string lines_text(const Value& table, std::string_view newline) {
  std::string out;
  // Tables nested in `table` are written inline on their member's line; a non-table has no members
  // and yields an empty string.
  for (const Member& m : table.members()) {
    out += key_text(m.key);
    out += " = ";
    out += value_text(m.value);
    out += newline;
  }
  return out;
}

}  // namespace reda_vovu_zira::toml
