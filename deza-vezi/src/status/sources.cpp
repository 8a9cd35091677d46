#include "status/sources.hpp"

#include <sys/stat.h>

// SEAM: stand-ins until the live-record reader, the service queries and the
// agents client are part of this build; each is replaced by a call of its
// real counterpart (status::read, service::platform::state and
// linger_warning, agents::list) with the same meaning.

namespace deza_vezi::status::sources {

std::optional<Live> live_record() {
  auto path = status_path();
  if (!path.ok()) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (16 << 20)) return std::nullopt;
  auto live = read(*path);
  if (!live.ok()) return std::nullopt;
  return std::move(live).value();
}

std::string service_state() { return "unknown"; }

std::optional<std::string> service_warning() { return std::nullopt; }

snapshot::Agents agents(std::string_view, std::string_view, std::string_view) {
  snapshot::Agents a;
  a.state = snapshot::Agents::State::unreachable;
  a.error = "the agents client is not available in this build yet";
  return a;
}

}  // namespace deza_vezi::status::sources
