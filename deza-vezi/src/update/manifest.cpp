/*
 * Fetches the update manifest from an address taken from the environment or the build, then
 * fetches its detached signature, verifies the raw bytes against the build's public key, and only
 * then parses them as JSON. get() wraps each HTTP request and sorts its failures into "reach" and
 * "read", which fetch_manifest turns into the verb of its error message. check() and available()
 * build on fetch_manifest to compare the offered version with the running one. Both fetches share
 * the same timeouts and redirect following; only their body caps differ.
 */
#include "update/manifest.hpp"

#include "build_settings.hpp"
#include "http/request.hpp"
#include "host/text.hpp"
#include "log.hpp"
#include "minisign/minisign.hpp"
#include "proc/env.hpp"
#include "update/update.hpp"
#include "version.hpp"

namespace deza_vezi::update {
namespace {

namespace http = reda_vovu_zira::http;
namespace json = reda_vovu_zira::json;
namespace minisign = reda_vovu_zira::minisign;
using reda_vovu_zira::fail;

// The same text is used for a missing key, an undecodable key and a failed verification, so the
// output never tells these apart.
constexpr std::string_view NO_TRUSTED_KEY = "update signature matches no trusted key — refusing to install";

// 5 s to connect, 60 s per read, redirects followed; the caller's cap is 1 MiB for the manifest
// and 64 KiB for the signature.
http::Limits limits(std::size_t max_body) {
  http::Limits l;
  l.connect = std::chrono::seconds(5);
  l.read = std::chrono::seconds(60);
  l.max_body = max_body;
  l.follow_redirects = true;
  return l;
}

// reach: the server could not be contacted or refused by status; read: a body came but went over
// its cap.
enum class Stage { reach, read };
struct Failed {
  Stage stage;
  std::string text;
};

// GETs `url`; a refusal by status counts as not reached, an over-long body as not read.
std::variant<std::string, Failed> get(const std::string& url, std::size_t max_body) {
  http::Request req;
  req.url = url;
  auto answer = http::send(req, limits(max_body));
  if (!answer.ok()) {
    // rfind at position 0 is a prefix test: only an error starting with "answer exceeds" counts as
    // a read failure, and any other (connect, timeout, name lookup) counts as not reached.
    const bool too_long = answer.error().rfind("answer exceeds", 0) == 0;
    return Failed{too_long ? Stage::read : Stage::reach, answer.error()};
  }
  // Any status from 400 up counts as not reached: a 404 becomes "reach the update manifest: the
  // server answered 404". Lower statuses return their body.
  if (answer->status >= 400) return Failed{Stage::reach, fmt::format("the server answered {}", answer->status)};
  return std::move(answer->body);
}

}  // namespace

// An override that is not valid UTF-8 is passed over silently in favour of the built-in address.
std::optional<std::string> manifest_url() {
  if (auto env = reda_vovu_zira::proc::env::get("DEZA_VEZI_MANIFEST_URL")) {
    if (reda_vovu_zira::host::valid_utf8(*env)) return *env;
  }
  const auto built_in = build_settings::update_manifest_address();
  if (built_in.empty()) return std::nullopt;
  return std::string(built_in);
}

// The signature is decoded before the key is looked at, so a malformed signature file gives "bad
// update signature" even in a build with no key. Legacy::refuse limits verification to pre-hashed
// signatures.
reda_vovu_zira::Status verify_manifest(std::string_view manifest, std::string_view signature,
                                       std::string_view public_key) {
  auto sig = minisign::parse_signature(signature);
  if (!sig.ok()) return fail("bad update signature: {}", sig.error());
  if (public_key.empty()) return fail(std::string(NO_TRUSTED_KEY));
  auto key = minisign::parse_public_key(public_key);
  if (!key.ok()) return fail(std::string(NO_TRUSTED_KEY));
  auto verified = minisign::verify(*key, *sig, manifest, minisign::Legacy::refuse);
  if (!verified.ok()) {
    // The verifier's own reason reaches only the debug log; the caller always gets the uniform
    // text.
    reda_vovu_zira::log::get("deza_vezi::update")->debug("update signature refused: {}", verified.error());
    return fail(std::string(NO_TRUSTED_KEY));
  }
  return {};
}

reda_vovu_zira::Result<json::Json> fetch_manifest() {
  const auto url = manifest_url();
  if (!url) return fail("no update manifest address in this build");

  auto manifest = get(*url, MAX_MANIFEST_BYTES);
  if (auto* f = std::get_if<Failed>(&manifest))
    return fail("{} the update manifest: {}", f->stage == Stage::reach ? "reach" : "read", f->text);

  // The signature's address is the manifest's with ".minisig" appended: "x/manifest.json" →
  // "x/manifest.json.minisig".
  auto signature = get(fmt::format("{}.minisig", *url), MAX_SIGNATURE_BYTES);
  if (auto* f = std::get_if<Failed>(&signature))
    return fail("{} the manifest signature: {}", f->stage == Stage::reach ? "reach" : "read", f->text);
  const std::string& sig_text = std::get<std::string>(signature);
  // Only the signature text must be UTF-8; the manifest bytes go to verification exactly as
  // received.
  if (!reda_vovu_zira::host::valid_utf8(sig_text)) return fail("read the manifest signature: not UTF-8 text");

  const std::string& bytes = std::get<std::string>(manifest);
  // Verification comes before json::parse, so the parser only ever sees bytes that passed the
  // signature check.
  DV_TRY(verify_manifest(bytes, sig_text, build_settings::update_public_key()));

  auto parsed = json::parse(bytes);
  if (!parsed.ok()) return fail("decode the update manifest: {}", parsed.error());
  return std::move(parsed).value();
}

// A missing key, a non-string value ("version": 2) or a non-object all give none, so callers
// report one error for each of these.
std::optional<std::string> text_member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::optional<std::string>> check() {
  DV_TRY_ASSIGN(auto manifest, fetch_manifest());
  auto version = text_member(manifest, "version");
  if (!version) return fail("the manifest has no version");
  // An equal or older offered version yields an empty optional, not an error.
  if (reda_vovu_zira::version::is_newer(*version, RUNNING_VERSION)) return std::optional<std::string>(*version);
  return std::optional<std::string>();
}

std::optional<std::string> available() {
  // Every error is folded into none, so a caller cannot tell "up to date" from "could not check".
  auto checked = check();
  if (!checked.ok()) return std::nullopt;
  return *checked;
}

}  // namespace deza_vezi::update
