/*
 * Finds version pins of catalog packages inside an agent's argument list, judges them and rewrites
 * them. pin_of scans the arguments against the catalog rows and records the version, the separator
 * and the position of the pinned argument. signal checks the pin against the one row minimum and
 * then against the registry's version. repin looks the current version up over the network and
 * passes the comparison to repin_to, whose Repin carries the argument list to store.
 */
#include "acp/catalog/pin.hpp"

#include <utility>

#include "acp/catalog/catalog.hpp"
#include "acp/registry.hpp"
#include "version.hpp"

namespace reda_vovu_zira::acp::catalog::pin {

namespace {

// Ordering is version::parse's, not text order, so "1.10.0" is newer than "1.9.0" only if the
// parser compares numerically.
bool older(std::string_view a, std::string_view b) { return version::parse(a) < version::parse(b); }

}  // namespace

std::optional<std::string> Pin::obsolete() const {
  // Applies only to the row whose id this check names; every other row is never obsolete.
  if (entry && entry->id == "codex" && older(version, kCodexMinimum)) return std::string(kCodexMinimum);
  return std::nullopt;
}

std::optional<std::string> Pin::behind(const std::vector<registry::Agent>& agents) const {
  if (!entry || !entry->registry_id) return std::nullopt;
  const registry::Agent* a = registry::find(agents, *entry->registry_id);
  // No finding when the agent is missing, has no version, or is not newer than the pin.
  if (a && a->version && older(version, *a->version)) return *a->version;
  return std::nullopt;
}

std::optional<PinSignal> Pin::signal(const std::vector<registry::Agent>* agents) const {
  if (auto min = obsolete()) return PinSignal{PinSignal::Kind::obsolete, std::move(*min)};
  if (agents)
    if (auto newer = behind(*agents)) return PinSignal{PinSignal::Kind::behind, std::move(*newer)};
  return std::nullopt;
}

// Consumes the pin; entry must be non-null, which pin_of guarantees.
Result<Repin> Pin::repin() && { return std::move(*this).repin(default_lookup()); }

Result<Repin> Pin::repin(const Lookup& lookup) && {
  DV_TRY_ASSIGN(auto current, entry->current_version(lookup));
  return repin_to(std::move(*this), std::move(current));
}

std::vector<std::string> Pin::repinned(std::string_view to) const {
  std::vector<std::string> out = args;
  // index is valid for args in any Pin from pin_of, since both come from the same list.
  out[index] = package + separator + std::string(to);
  return out;
}

std::vector<std::string> Pin::unpinned() const {
  std::vector<std::string> out = args;
  out[index] = package;
  return out;
}

bool Repin::moved() const { return older(pin.version, current); }

Repinned Repin::outcome() const {
  if (moved()) return Repinned{current, pin.version};
  return Repinned{pin.version, std::nullopt};
}

Repin repin_to(Pin pin, std::string current) {
  Repin r;
  // Only a strictly newer current version rewrites the argument; an equal or older one keeps args
  // as stored.
  r.args = older(pin.version, current) ? pin.repinned(current) : pin.args;
  r.current = std::move(current);
  r.pin = std::move(pin);
  return r;
}

std::optional<Pin> pin_of(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    for (const Entry& e : entries()) {
      // Rows are tried in table order; the first package that prefixes the argument and is
      // followed by a separator and a version wins.
      if (e.kind == InstallKind::manual || !arg.starts_with(e.package)) continue;
      const std::string_view rest = arg.substr(e.package.size());
      std::string_view separator;
      if (rest.empty()) break;  // the bare package: no pin here
      if (rest.starts_with("==")) separator = "==";
      else if (rest.starts_with('@')) separator = "@";
      else continue;  // another package that only starts the same way
      if (rest.size() == separator.size()) break;  // a lone separator: no pin here
      Pin p;
      p.version = std::string(rest.substr(separator.size()));
      p.args = args;
      p.entry = &e;
      p.package = e.package;
      p.separator = std::string(separator);
      p.index = i;
      return p;
    }
  }
  return std::nullopt;
}

}  // namespace reda_vovu_zira::acp::catalog::pin
