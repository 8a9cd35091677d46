/*
 * Thin wrappers that send the state file's compact JSON writing through json::fast and
 * json::compact.
 */
#include "acp/record/writer.hpp"
#include "json_fast.hpp"

namespace reda_vovu_zira::acp::record::writer {

void string(std::string& out, std::string_view s) { json::fast::append_string(out, s); }

void value(std::string& out, const json::Json& v) { json::fast::append(out, v); }

// Measures by writing into a temporary string, so the escaped input a\"b gives 6 bytes including
// the quotes.
std::size_t string_bytes(std::string_view s) {
  std::string out;
  string(out, s);
  return out.size();
}

std::string compact(const json::Json& v) { return json::compact(v); }

}  // namespace reda_vovu_zira::acp::record::writer
