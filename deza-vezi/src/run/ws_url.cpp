/*
 * Builds the presence address: the API address is turned into a ws/wss base, and "/ws?" and a
 * query are appended. The query always carries the client type, device facts, the build's OS and
 * architecture, and six capability flags, plus model keys only for the capabilities present. Every
 * value is percent-encoded by `urlencode`.
 */
#include "run/ws_url.hpp"

#include <fmt/format.h>

namespace deza_vezi::run {

namespace {

// The operating system family and the processor architecture of this build.
constexpr std::string_view kOs = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Supplied by the build as a string macro.
constexpr std::string_view kVersion = DEZA_VEZI_VERSION;

// The unreserved characters of RFC 3986; any other byte, including every byte of a multi-byte
// UTF-8 character, is escaped.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool strip_suffix(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

// Keys are written as given; only the value is encoded, and "&" goes before every pair but the
// first.
void add(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query.push_back('&');
  query.append(key);
  query.push_back('=');
  query.append(urlencode(value));
}

}  // namespace

std::string urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble then low nibble; for example, a space (0x20) becomes "%20" and "/" (0x2F)
      // becomes "%2F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string ws_base(std::string_view api_url) {
  std::string_view s = api_url;
  while (strip_suffix(s, "/")) {
  }
  while (strip_suffix(s, "/api")) {
  }
  while (strip_suffix(s, "/")) {
  }
  if (s.starts_with("https")) return "wss" + std::string(s.substr(5));
  if (s.starts_with("http")) return "ws" + std::string(s.substr(4));
  return std::string(s);
}

std::string ws_url(std::string_view api_url, std::string_view device_name, std::string_view device_id,
                   const Caps& caps) {
  std::string q;
  add(q, "client_type", "radi");
  add(q, "device_id", device_id);
  add(q, "device_name", device_name);
  add(q, "app_version", kVersion);
  add(q, "os", fmt::format("{} ({})", kOs, kArch));
  add(q, "inference_capable", flag(caps.inference.has_value()));
  add(q, "tools_capable", flag(caps.tools));
  add(q, "transcribe_capable", flag(caps.transcribe.has_value()));
  add(q, "decision_capable", flag(caps.decision.has_value()));
  add(q, "acp_capable", flag(caps.acp));
  add(q, "acp_manageable", flag(caps.acp_manageable));
  // `inference_model` and `inference_ctx_size` appear only with the inference capability; the
  // flags above are always present.
  if (caps.inference) {
    add(q, "inference_model", caps.inference->model);
    add(q, "inference_ctx_size", std::to_string(caps.inference->ctx_size));
  }
  if (caps.decision) add(q, "decision_model", *caps.decision);
  if (caps.transcribe) add(q, "transcribe_model", *caps.transcribe);
  return fmt::format("{}/ws?{}", ws_base(api_url), q);
}

}  // namespace deza_vezi::run
