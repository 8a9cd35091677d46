#include "acp/record/writer.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace reda_vovu_zira::acp::record::writer {
namespace {

// Bytes that cannot be copied as they are: control characters, '"', '\\' and
// every byte of a multi-byte character (checked for well-formedness).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
  return t;
}();

// Appends the escaped string; false (with `out` unchanged) on invalid UTF-8.
bool escaped(std::string& out, std::string_view s) {
  const std::size_t mark = out.size();
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight plain bytes at a time: no control character, '"', '\\' or byte >= 0x80.
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    while (i + 8 <= s.size()) {
      std::uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      std::uint64_t quote = v ^ (ones * '"'), slash = v ^ (ones * '\\');
      std::uint64_t special = (v | ((v - ones * 0x20) & ~v) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & highs;
      if (special != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c >= 0x80) {
      std::size_t n = utf8::sequence_length(s, i);
      if (n == 0) {
        out.resize(mark);
        return false;
      }
      out.append(s.data() + i, n);
      i += n;
    } else {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        }
      }
      ++i;
    }
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return true;
}

}  // namespace

void string(std::string& out, std::string_view s) {
  if (out.capacity() < out.size() + s.size() + 2) out.reserve(std::max(out.size() + s.size() + 2, 2 * out.capacity()));
  if (!escaped(out, s)) out += json::compact(json::Json(std::string(s)));
}

void value(std::string& out, const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        string(out, it.key());
        out.push_back(':');
        value(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case json::Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        value(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::Json::value_t::string: string(out, v.get_ref<const std::string&>()); return;
    case json::Json::value_t::null: out += "null"; return;
    case json::Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case json::Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    default: out += json::compact(v); return;  // fractions, binary: the library's own form
  }
}

std::size_t string_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  string(out, s);
  return out.size();
}

std::string compact(const json::Json& v) {
  std::string out;
  value(out, v);
  return out;
}

}  // namespace reda_vovu_zira::acp::record::writer
