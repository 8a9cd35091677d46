/*
 * Decides, look by look, when a change to the config file has held still long enough to act on.
 */
#include "run/config_watch.hpp"

namespace deza_vezi::run {

ConfigWatch::Look ConfigWatch::look(std::optional<FileShape> shape, Clock::time_point now, Clock::duration still) {
  if (shape == acted_) {
    noted_.reset();
    return Look::same;
  }
  // A new or different shape restarts the still period from `now`.
  if (!noted_ || noted_->shape != shape) {
    noted_ = Noted{shape, now};
    return Look::changing;
  }
  return now - noted_->since >= still ? Look::due : Look::changing;
}

}  // namespace deza_vezi::run
