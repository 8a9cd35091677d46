// Detached minisign signatures: the public key text (base64 of "Ed", an
// 8-byte key id and a 32-byte Ed25519 key) and the four-line signature file
// (untrusted comment, base64 of algorithm, key id and signature, trusted
// comment, base64 of the global signature over the signature and the trusted
// comment). Verification uses libsodium's Ed25519; pre-hashed signatures
// ("ED": BLAKE2b-512 of the message is signed) are the only ones accepted
// unless the caller allows the legacy form ("Ed": the message itself).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace reda_vovu_zira::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"; false: the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The 56-character base64 key text (the second line of a .pub file), white
// space around it ignored.
Result<PublicKey> parse_public_key(std::string_view text);

// A signature file's text.
Result<Signature> parse_signature(std::string_view text);

enum class Legacy { refuse, allow };

// Checks `message` against `sig` made with `key`: the key ids match, the
// algorithm is allowed, the signature holds, and the global signature covers
// the trusted comment. The error says which check failed.
Result<bool> verify(const PublicKey& key, const Signature& sig, std::string_view message, Legacy legacy = Legacy::refuse);

}  // namespace reda_vovu_zira::minisign
