/*
 * Maps a permission status to its word for logs; a value outside the enum also gives "cancelled".
 */
#include "acp/client/event.hpp"

namespace reda_vovu_zira::acp::client {

std::string_view status_word(PermissionStatus s) {
  switch (s) {
    case PermissionStatus::allowed: return "allowed";
    case PermissionStatus::rejected: return "rejected";
    case PermissionStatus::cancelled: return "cancelled";
  }
  return "cancelled";
}

}  // namespace reda_vovu_zira::acp::client
