// A guard for one-shot commands: when it goes away, the chat server and then
// the decision server are stopped; the active configurations stay.
#pragma once

namespace reda_vovu_zira::llama {

class StopServersOnDrop {
 public:
  StopServersOnDrop() = default;
  StopServersOnDrop(const StopServersOnDrop&) = delete;
  StopServersOnDrop& operator=(const StopServersOnDrop&) = delete;
  ~StopServersOnDrop();
};

}  // namespace reda_vovu_zira::llama
