#include "secrets/browser_session.hpp"

namespace reda_vovu_zira::secrets::browser_session {

Slot& active() {
  static Slot* slot = new Slot();  // never destroyed: sessions may outlive static destruction order
  return *slot;
}

}  // namespace reda_vovu_zira::secrets::browser_session
