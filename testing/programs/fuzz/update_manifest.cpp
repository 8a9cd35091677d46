// The update manifest, its detached signature and the trusted key, one input
// read as each. Any manifest signed with the trusted key (its trusted
// comment the input's first line) verifies, and the same signature refuses
// the manifest with one byte more; a signature file and a key that read are
// written back and read again to the same values, and verification refuses
// any other with its own two texts. A manifest that parses gives its
// version texts, whose numbers read the same from their written form.
#include <sodium.h>

#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "check.hpp"
#include "json.hpp"
#include "minisign/minisign.hpp"
#include "update/manifest.hpp"
#include "version.hpp"

namespace json = reda_vovu_zira::json;
namespace minisign = reda_vovu_zira::minisign;
namespace update = deza_vezi::update;
namespace version = reda_vovu_zira::version;

namespace {

constexpr std::string_view kNoTrustedKey = "update signature matches no trusted key — refusing to install";
constexpr std::string_view kBadSignature = "bad update signature: ";

std::string base64(const std::uint8_t* bytes, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The trusted key of this run: a fixed seed and key id.
struct Key {
  std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  std::string text;  // the 56-character key line

  Key() {
    if (sodium_init() < 0) std::abort();
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    std::array<std::uint8_t, 42> raw{'E', 'd'};
    std::memcpy(raw.data() + 2, id.data(), 8);
    std::memcpy(raw.data() + 10, pk.data(), 32);
    text = base64(raw.data(), raw.size());
  }
};

const Key& key() {
  static const Key k;
  return k;
}

// A signature file's text; lines end with "\r\n", so that a trusted comment
// that ends with "\r" keeps it.
std::string signature_text(const minisign::Signature& sig) {
  std::array<std::uint8_t, 74> raw{'E', static_cast<std::uint8_t>(sig.prehashed ? 'D' : 'd')};
  std::memcpy(raw.data() + 2, sig.key_id.data(), 8);
  std::memcpy(raw.data() + 10, sig.signature.data(), 64);
  return "untrusted comment: fuzz\r\n" + base64(raw.data(), raw.size()) + "\r\ntrusted comment: " +
         sig.trusted_comment + "\r\n" + base64(sig.global_signature.data(), sig.global_signature.size()) + "\r\n";
}

// `message` signed pre-hashed with the trusted key.
minisign::Signature sign(std::string_view message, std::string comment) {
  const Key& k = key();
  minisign::Signature sig;
  sig.prehashed = true;
  sig.key_id = k.id;
  sig.trusted_comment = std::move(comment);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), nullptr, 0);
  crypto_sign_detached(sig.signature.data(), nullptr, digest.data(), digest.size(), k.sk.data());
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  crypto_sign_detached(sig.global_signature.data(), nullptr, reinterpret_cast<const unsigned char*>(global.data()),
                       global.size(), k.sk.data());
  return sig;
}

bool same(const minisign::Signature& a, const minisign::Signature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

void check_refusal(const reda_vovu_zira::Status& s) {
  FUZZ_CHECK(!s.ok());
  const std::string& e = s.error();
  FUZZ_CHECK(e == kNoTrustedKey || (e.starts_with(kBadSignature) && e.size() > kBadSignature.size()));
}

void check_signed(std::string_view text) {
  // The input as the manifest, signed with its first line as the trusted comment.
  std::string comment(text.substr(0, text.find('\n')));
  const minisign::Signature sig = sign(text, std::move(comment));
  const std::string sig_text = signature_text(sig);
  auto parsed = minisign::parse_signature(sig_text);
  FUZZ_CHECK(parsed.ok() && same(*parsed, sig));
  FUZZ_CHECK(update::verify_manifest(text, sig_text, key().text).ok());
  const auto changed = update::verify_manifest(std::string(text) + " ", sig_text, key().text);
  FUZZ_CHECK(!changed.ok() && changed.error() == kNoTrustedKey);
  const auto untrusted = update::verify_manifest(text, sig_text, "");
  FUZZ_CHECK(!untrusted.ok() && untrusted.error() == kNoTrustedKey);
}

void check_signature_file(std::string_view text) {
  constexpr std::string_view manifest = "{\"version\":\"9.0.0\"}\n";
  auto sig = minisign::parse_signature(text);
  const auto verified = update::verify_manifest(manifest, text, key().text);
  if (!sig.ok()) {
    FUZZ_CHECK(!sig.error().empty());
    FUZZ_CHECK(!verified.ok() && verified.error() == std::string(kBadSignature) + sig.error());
    return;
  }
  if (verified.ok()) FUZZ_CHECK(sig->prehashed && sig->key_id == key().id);
  else check_refusal(verified);
  const std::string back = signature_text(*sig);
  auto again = minisign::parse_signature(back);
  FUZZ_CHECK(again.ok() && same(*again, *sig));
  FUZZ_CHECK(update::verify_manifest(manifest, back, key().text).ok() == verified.ok());
}

void check_key(std::string_view text) {
  auto k = minisign::parse_public_key(text);
  if (!k.ok()) {
    FUZZ_CHECK(!k.error().empty());
    return;
  }
  std::array<std::uint8_t, 42> raw{'E', 'd'};
  std::memcpy(raw.data() + 2, k->key_id.data(), 8);
  std::memcpy(raw.data() + 10, k->key.data(), 32);
  auto again = minisign::parse_public_key(base64(raw.data(), raw.size()));
  FUZZ_CHECK(again.ok() && again->key_id == k->key_id && again->key == k->key);
  // A signature by the trusted key verifies under this one only when it is that key.
  const std::string sig_text = signature_text(sign("m", "c"));
  const auto verified = update::verify_manifest("m", sig_text, text);
  if (verified.ok()) FUZZ_CHECK(k->key_id == key().id && k->key == key().pk);
  else check_refusal(verified);
}

void check_version(const std::optional<std::string>& text) {
  if (!text) return;
  const version::Version v = version::parse(*text);
  const std::string written = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  FUZZ_CHECK(version::parse(written) == v && version::parse("v" + written) == v);
  FUZZ_CHECK(!version::is_newer(*text, *text) && !version::is_newer(*text, written));
}

void check_manifest(std::string_view text) {
  auto manifest = json::parse(text);
  if (!manifest.ok()) {
    FUZZ_CHECK(!manifest.error().empty());
    return;
  }
  const auto latest = update::text_member(*manifest, "version");
  const auto floor = update::text_member(*manifest, "min_version");
  check_version(latest);
  check_version(floor);
  if (latest && floor) FUZZ_CHECK(!(version::is_newer(*floor, *latest) && version::is_newer(*latest, *floor)));
  if (manifest->is_object() && manifest->contains("platforms")) {
    const json::Json& platforms = (*manifest)["platforms"];
    if (platforms.is_object() && platforms.contains("x86_64-unknown-linux-gnu")) {
      const json::Json& entry = platforms["x86_64-unknown-linux-gnu"];
      const auto url = update::text_member(entry, "url");
      FUZZ_CHECK(url.has_value() == (entry.is_object() && entry.contains("url") && entry["url"].is_string()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  check_signed(text);
  check_signature_file(text);
  check_key(text);
  check_manifest(text);
  return 0;
}
