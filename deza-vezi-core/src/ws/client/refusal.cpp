#include "ws/client/refusal.hpp"

#include <mutex>

namespace reda_vovu_zira::ws::client {

namespace {
std::mutex& hooks_mutex() {
  static std::mutex mu;
  return mu;
}
RefusalHooks& current_hooks() {
  static RefusalHooks h;
  return h;
}
}  // namespace

RefusalHooks refusal_hooks() {
  std::lock_guard lk(hooks_mutex());
  return current_hooks();
}

void set_refusal_hooks(RefusalHooks hooks) {
  std::lock_guard lk(hooks_mutex());
  current_hooks() = std::move(hooks);
}

}  // namespace reda_vovu_zira::ws::client
