// Secret references and the WHATWG URL reader. A URL that reads is written
// back and reads again to the same URL (same parts, same origin); a reference
// that reads names its alias and field inside the text; the refusal of
// references in tool arguments fails exactly when some name or text of the
// value holds "secret://", with one of its two texts.
#include <string>

#include "check.hpp"
#include "json.hpp"
#include "secrets/resolution.hpp"
#include "secrets/url.hpp"

namespace json = reda_vovu_zira::json;
namespace url = reda_vovu_zira::secrets::url;
namespace resolution = reda_vovu_zira::secrets::resolution;

namespace {

void check_url(std::string_view text) {
  auto u = url::parse(text);
  if (!u.ok()) {
    FUZZ_CHECK(u.error() == "invalid URL");
    return;
  }
  const std::string href = u->href();
  auto again = url::parse(href);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(again->scheme() == u->scheme() && again->special() == u->special());
  FUZZ_CHECK(again->username() == u->username() && again->password() == u->password());
  FUZZ_CHECK(again->host() == u->host() && again->port() == u->port());
  FUZZ_CHECK(again->path() == u->path() && again->query() == u->query() && again->fragment() == u->fragment());
  FUZZ_CHECK(again->origin() == u->origin());
  FUZZ_CHECK(u->same_origin(*again) == (u->origin() != "null"));
  for (char c : u->scheme()) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  if (u->special() && u->host()) {
    for (char c : *u->host()) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    FUZZ_CHECK(u->effective_port().has_value() || u->scheme() == "file");
  }
}

void check_reference(std::string_view text) {
  auto r = resolution::parse_reference(text);
  if (!r.ok()) {
    FUZZ_CHECK(r.error() == resolution::kMalformed);
    return;
  }
  FUZZ_CHECK(text == std::string(resolution::kPrefix) + std::string(r->alias) + "/" + std::string(r->field));
  FUZZ_CHECK(!r->alias.empty() && resolution::valid_field(r->field));
}

void check_arguments(std::string_view text) {
  auto value = json::read(text);
  if (!value) return;
  auto refused = resolution::reject_references(*value);
  // The compact text shows every name and string as it is (a "/" is not
  // escaped), so it holds the prefix exactly when some name or text does.
  const bool holds = json::compact(*value).find(resolution::kPrefix) != std::string::npos;
  FUZZ_CHECK(refused.ok() != holds);
  if (!refused.ok()) FUZZ_CHECK(refused.error() == resolution::kInValue || refused.error() == resolution::kInName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  check_url(text);
  check_reference(text);
  check_arguments(text);
  return 0;
}
