/*
 * Reads status.json leniently: every failure, from resolving the directory to parsing, becomes
 * none with no error kept. fresh adds the is_live test, and the live_* queries and wait_for_token
 * each read a new record per call.
 */
#include "status/readers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "config/paths.hpp"
#include "host/fs.hpp"
#include "json.hpp"

namespace deza_vezi::status {

std::optional<Live> read_file(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO in the file's place cannot hold the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // The fd is closed before ok is tested, so every path after a successful open closes it.
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  reda_vovu_zira::host::read_all(fd, text, MAX_STATUS_BYTES) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  auto live = parse(text);
  if (!live.ok()) return std::nullopt;
  return std::move(live).value();
}

std::optional<Live> read() {
  auto dir = config::config_dir();
  if (!dir.ok()) return std::nullopt;
  return read_file(*dir / "status.json");
}

namespace {
std::optional<Live> fresh() {
  auto live = read();
  if (!live || !is_live(*live, reda_vovu_zira::json::now_ms())) return std::nullopt;
  return live;
}
}  // namespace

std::optional<std::uint32_t> live_pid() {
  auto live = fresh();
  if (!live) return std::nullopt;
  return live->pid;
}

std::optional<std::vector<AcpAgentLive>> live_acp_agents() {
  auto live = fresh();
  if (!live) return std::nullopt;
  return std::move(live->acp_agents);
}

std::optional<std::uint32_t> live_acp_in_flight() {
  auto live = fresh();
  if (!live) return std::nullopt;
  return live->acp_in_flight;
}

bool wait_for_token(std::string_view stamp, std::chrono::milliseconds timeout, const WaitLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Stamp and ws "open" must hold in one record. With a 1200 ms timeout and 500 ms poll, reads
    // fall near 0, 500, 1000 and 1500 ms, the last past the deadline, then false.
    if (auto live = fresh(); live && live->token_stamp == stamp && live->ws == "open") return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(limits.poll);
  }
}

}  // namespace deza_vezi::status
