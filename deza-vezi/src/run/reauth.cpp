/*
 * Decides, through stamp and token readers the caller passes, whether a running node should take
 * up a new token. paired_token compares the stored stamp with the last seen one, while
 * Reauth::poll re-reads the token only while the link is "unauthorized" and counts fruitless
 * polls; a monostate result means nothing to do.
 */
#include "run/reauth.hpp"

#include "config/token.hpp"
#include "log.hpp"

namespace deza_vezi::run::reauth {

namespace {

auto reauth_log() { return reda_vovu_zira::log::get("deza_vezi::run::reauth"); }

// The stamp `stamp` reads when it is new since `last_stamp`.
std::optional<std::string> newer_stamp(std::string_view last_stamp, const ReadText& stamp) {
  auto read = stamp();
  // An unreadable, absent or empty stamp counts as no change, just like a repeat of the last one.
  if (!read.ok() || !read.value() || read.value()->empty() || *read.value() == last_stamp) return std::nullopt;
  return std::move(*read.value());
}

}  // namespace

Result<std::optional<std::string>> read_stamp() { return config::token::token_stamp(); }

bool new_stamp(std::string_view last_stamp, const ReadText& stamp) { return newer_stamp(last_stamp, stamp).has_value(); }

Paired paired_token(std::string& last_stamp, std::string_view current, const ReadText& stamp, const ReadText& token) {
  auto read = newer_stamp(last_stamp, stamp);
  if (!read) return std::monostate{};
  // Recorded before the token is read, so a token that fails to read is not retried at the next
  // stamp check.
  last_stamp = std::move(*read);
  auto tok = token();
  if (!tok.ok()) {
    reauth_log()->warn("ws: a `pair` stored a token this node can't read ({}) — not applied", tok.error());
    return std::monostate{};
  }
  // An absent token, or one equal to the token in use, yields the stamp alone.
  if (!tok.value() || *tok.value() == current) return StampOnly{last_stamp};
  return Apply{std::move(*tok.value()), last_stamp};
}

Polled Reauth::poll(std::string_view status, std::string_view current, const ReadText& token) {
  if (!reads_token(status)) {
    counter_ = 0;
    return std::monostate{};
  }
  auto tok = token();
  if (!tok.ok()) {
    reauth_log()->warn("ws: can't re-read the stored token ({}) — a re-pair won't reach this node", tok.error());
  } else if (tok.value() && *tok.value() != current) {
    counter_ = 0;
    return Apply{std::move(*tok.value()), std::nullopt};
  }
  // A failed read also falls through to here and counts as a poll without a new token.
  ++counter_;
  // With warn_every 10 and poll_seconds 30, the tenth poll reports 300 s and the twentieth 600 s.
  if (counter_ % warn_every == 0) return StillUnauthorized{std::uint64_t{counter_} * poll_seconds};
  return std::monostate{};
}

}  // namespace deza_vezi::run::reauth
