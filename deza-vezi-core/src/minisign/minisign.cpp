/*
 * Parses minisign public-key and signature texts and verifies signatures with libsodium, which is
 * loaded at run time rather than linked. sodium() opens the library once per process and caches
 * the outcome, failure included, so each parse and verify call first checks that result and
 * returns its error unchanged. Parsing decodes fixed-size base64 fields and copies the key id, key
 * and signature bytes out of them. verify then needs the key ids to match before it checks the
 * message signature and, last, the global signature over the signature bytes and the trusted
 * comment.
 */
#include "minisign/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "host/library.hpp"
#include "host/text.hpp"

namespace reda_vovu_zira::minisign {
namespace {

// Both are matched only as line prefixes; the untrusted comment's text after its prefix is never
// read.
constexpr std::string_view UNTRUSTED = "untrusted comment:";
constexpr std::string_view TRUSTED = "trusted comment: ";

// libsodium, opened on the first signature or key read (only updates need it).
#define DV_SODIUM_FUNCTIONS(X) \
  X(sodium_init)               \
  X(sodium_base642bin)         \
  X(crypto_generichash_init)   \
  X(crypto_generichash_update) \
  X(crypto_generichash_final)  \
  X(crypto_sign_verify_detached)

struct Sodium {
// Each listed name becomes a null-initialised member typed as a pointer to the libsodium function
// of that name, so calls through it are type-checked against sodium.h.
#define X(name) decltype(&::name) name = nullptr;
  DV_SODIUM_FUNCTIONS(X)
#undef X
};

constexpr const char* kSodiumLibrary = "libsodium.so.23";

Result<Sodium> open_sodium() {
  // Kept open for the life of the process.
  auto bind = [](Sodium& na, void* handle, const char*& missing) {
// Every member is looked up by its own spelling (#name), so adding a function means adding it only
// to DV_SODIUM_FUNCTIONS.
#define X(name) host::bind_function(na.name, handle, #name, missing);
    DV_SODIUM_FUNCTIONS(X)
#undef X
  };
  DV_TRY_ASSIGN(Sodium api, host::open_table<Sodium>(kSodiumLibrary, "the signature library", bind));
  // sodium_init returns 0 on first success and 1 when already initialised; only a negative value
  // means failure.
  if (api.sodium_init() < 0) return fail("the signature library could not start");
  return api;
}

const Result<Sodium>& sodium() {
  // Function-local static: the library is opened on the first call only, and that result, error or
  // not, is reused by every later call.
  static const Result<Sodium> loaded = open_sodium();
  return loaded;
}

// Standard base64 (with padding) decoding into exactly `want` bytes.
bool decode(const Sodium& na, std::string_view text, std::uint8_t* out, std::size_t want) {
  // Room for any base64 text of this length: 56 characters give a 45-byte buffer while decoding to
  // 42.
  std::vector<unsigned char> bin(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (na.sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &len, &end,
                           sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Rejects undecoded trailing characters and any length other than `want`, so a field cannot be
  // taken from a longer or shorter encoding.
  if (end != text.data() + text.size() || len != want) return false;
  std::memcpy(out, bin.data(), want);
  return true;
}

// The text's lines without their "\r\n" or "\n" ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // An empty text gives no lines, and a final newline adds no empty line: "a\n\nb\n" gives "a",
  // "", "b".
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  const auto& na = sodium();
  if (!na) return fail(na.error());
  const auto t = host::trim_space(text);
  std::uint8_t raw[42];
  // 56 base64 characters without padding decode to exactly 42 bytes: 2 for the algorithm, 8 for
  // the key id, 32 for the key.
  if (t.size() != 56 || !decode(*na, t, raw, sizeof raw)) return fail("the public key is not 56 characters of base64");
  if (raw[0] != 'E' || raw[1] != 'd') return fail("the public key is not an Ed25519 minisign key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw + 2, 8);
  std::memcpy(key.key.data(), raw + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  // Checked before the library is loaded, so a short text fails even without libsodium.
  if (lines.size() < 4) return fail("a signature has four lines");
  const auto& na = sodium();
  if (!na) return fail(na.error());
  // substr is clamped to the line's length, so a shorter line simply fails the comparison.
  if (lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED) return fail("the first line is not an untrusted comment");
  Signature sig;
  std::uint8_t raw[74];
  // 74 bytes: 2 algorithm bytes, 8 key id bytes, 64 signature bytes.
  if (!decode(*na, host::trim_space(lines[1]), raw, sizeof raw)) return fail("the signature line is not 74 bytes of base64");
  if (raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D')) return fail("unknown signature algorithm");
  sig.prehashed = raw[1] == 'D';
  std::memcpy(sig.key_id.data(), raw + 2, 8);
  std::memcpy(sig.signature.data(), raw + 10, 64);
  if (lines[2].substr(0, TRUSTED.size()) != TRUSTED) return fail("the third line is not a trusted comment");
  // Kept untrimmed, because the global signature is checked over these exact bytes.
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  if (!decode(*na, host::trim_space(lines[3]), sig.global_signature.data(), sig.global_signature.size()))
    return fail("the global signature line is not 64 bytes of base64");
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!host::trim_space(lines[i]).empty()) return fail("text after the global signature");
  return sig;
}

Result<bool> verify(const PublicKey& key, const Signature& sig, std::string_view message, Legacy legacy) {
  const auto& loaded = sodium();
  if (!loaded) return fail(loaded.error());
  const Sodium& na = *loaded;
  // This check precedes the key id check, so a legacy signature under Legacy::refuse is reported
  // as such even when made with another key.
  if (!sig.prehashed && legacy == Legacy::refuse) return fail("a legacy signature (not pre-hashed)");
  if (sig.key_id != key.key_id) return fail("the signature was made with another key");
  int checked = -1;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  if (sig.prehashed) {
    // Pre-hashed signatures sign the unkeyed BLAKE2b hash of the message at its maximum length, 64
    // bytes, not the message itself.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_state state;
    na.crypto_generichash_init(&state, nullptr, 0, sizeof digest);
    na.crypto_generichash_update(&state, msg, message.size());
    na.crypto_generichash_final(&state, digest, sizeof digest);
    checked = na.crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    checked = na.crypto_sign_verify_detached(sig.signature.data(), msg, message.size(), key.key.data());
  }
  if (checked != 0) return fail("the signature does not match the message");
  // The global signature covers the 64 signature bytes followed directly by the trusted comment
  // bytes, with no separator.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (na.crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return fail("the trusted comment is not covered by the signature");
  // Every failed check returns an error, so a successful result is always true.
  return true;
}

}  // namespace reda_vovu_zira::minisign
