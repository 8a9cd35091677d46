/*
 * Builds the profile's subpaths from dir_: the models and acp directories are created on request
 * through make_dirs, with failures returned as errors, while the rest are only named. The secrets
 * scope comes from the profile directory's realpath, so a profile reached through links yields one
 * name.
 */
#include "host/paths.hpp"

#include <openssl/evp.h>
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "host/fs.hpp"

namespace reda_vovu_zira::host {

Result<std::filesystem::path> Paths::models_dir() const {
  std::filesystem::path p = dir_ / "models";
  if (auto ec = make_dirs(p)) return fail("create models dir: {}", ec.message());
  return p;
}

std::filesystem::path Paths::transcribe_dir() const { return dir_ / "transcribe"; }

Result<std::filesystem::path> Paths::acp_dir(std::string_view name) const {
  // The name is one component inside "acp": nothing that could climb out or nest.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    // The refused name is echoed with NUL bytes spelled as \0, so the error text stays printable
    // and complete.
    std::string shown;
    for (char c : name) {
      if (c == '\0') shown += "\\0";
      else shown += c;
    }
    return fail("create acp dir: invalid name '{}'", shown);
  }
  std::filesystem::path p = dir_ / "acp" / std::string(name);
  if (auto ec = make_dirs(p)) return fail("create acp dir: {}", ec.message());
  return p;
}

std::filesystem::path Paths::logs_path() const { return dir_ / "logs.jsonl"; }

Result<std::string> Paths::native_secrets_scope() const {
  std::unique_ptr<char, decltype(&std::free)> canon(::realpath(dir_.c_str(), nullptr), &std::free);
  if (!canon) return fail("native vault host directory is unavailable");
  std::string_view bytes(canon.get());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // Only a 32-byte SHA-256 result is accepted; it becomes the fixed prefix followed by 64
  // lower-case hex digits, high nibble first.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    return fail("native vault host directory is unavailable");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "vu.rizi.duri.native-secrets.v1.";
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace reda_vovu_zira::host
