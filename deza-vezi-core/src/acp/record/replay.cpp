#include "acp/record/replay.hpp"

#include "acp/record/reader.hpp"

namespace reda_vovu_zira::acp::record::replay {

bool operator==(const Window& a, const Window& b) {
  if (a.floor != b.floor || a.bytes != b.bytes || a.available != b.available || a.events.size() != b.events.size())
    return false;
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    const auto& x = a.events[i];
    const auto& y = b.events[i];
    if (x.sequence != y.sequence || x.size != y.size || !reader::identical(x.event, y.event)) return false;
  }
  return true;
}

}  // namespace reda_vovu_zira::acp::record::replay
