// The quota report file of an auth profile (`<storage>.quota.json`). The
// windows a file gives are written back and read again to the same windows
// and the same text, each labelled from its id and length; a file that gives
// none is either an empty object or logged with the reader's error; the
// stored quota holds exactly the windows still current; and a report kept
// over the file holds the current windows read from it and the new one.
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>

#include "acp/profile/quota/reports.hpp"
#include "acp/record/reader.hpp"
#include "check.hpp"
#include "json.hpp"
#include "log.hpp"

namespace json = reda_vovu_zira::json;
namespace quota = reda_vovu_zira::acp::profile::quota;
namespace reports = quota::reports;

namespace {

// The warnings logged while one input runs.
class Warnings final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= spdlog::level::warn) lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

Warnings& warnings() {
  static const std::shared_ptr<Warnings> sink = [] {
    auto s = std::make_shared<Warnings>();
    reda_vovu_zira::log::set_sink_for_testing(s);
    return s;
  }();
  return *sink;
}

// The window each kept report brings.
std::optional<quota::Window> reported(const json::Json&) {
  return quota::Window::make("five_hour", 300, 12.5, std::nullopt, quota::WindowState::warning);
}

constexpr std::uint64_t kNow = 1'767'225'600'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  Warnings& logged = warnings();
  logged.lines.clear();
  const std::filesystem::path dir = fuzz::scratch_dir() / "profile";
  const std::filesystem::path file = reports::report_path(dir);
  fuzz::write_file(file, text);
  // A bound well above the input and what it writes back: the reader fills
  // a buffer of the bound's size for every read.
  reports::Limits limits;
  limits.max_file_bytes = 3 * size + 1024;

  const auto windows = reports::read(file, limits);
  if (windows.empty()) {
    auto doc = reda_vovu_zira::acp::record::reader::parse(text);
    const bool empty_object = doc.ok() && doc->is_object() && doc->empty();
    if (!empty_object) {
      const std::string head = "acp: ignoring an unreadable quota report " + file.string() + ": ";
      FUZZ_CHECK(logged.lines.size() == 1 && logged.lines[0].starts_with(head) &&
                 logged.lines[0].size() > head.size());
    }
  } else {
    FUZZ_CHECK(logged.lines.empty());
  }
  for (const auto& [id, o] : windows) FUZZ_CHECK(o.window.label == quota::label(o.window.id, o.window.duration_mins));

  const std::string back = reports::write_text(windows);
  fuzz::write_file(file, back);
  FUZZ_CHECK(reports::read(file, limits) == windows);
  FUZZ_CHECK(reports::write_text(reports::read(file, limits)) == back);

  for (const std::uint64_t now : {std::uint64_t{0}, kNow, UINT64_MAX}) {
    std::size_t current = 0;
    std::uint64_t oldest = UINT64_MAX;
    for (const auto& [id, o] : windows) {
      if (!reports::current(o, now)) continue;
      ++current;
      oldest = std::min(oldest, o.observed_at_ms);
    }
    const auto stored = reports::stored(dir, now, limits);
    FUZZ_CHECK(stored.has_value() == (current > 0));
    if (stored) FUZZ_CHECK(stored->limits.size() == current && stored->observed_at_ms == oldest);
  }

  // A report kept over the original file.
  fuzz::write_file(file, text);
  const reports::TurnReports store{file, reported, limits};
  store.observe(json::Json::object(), kNow);
  auto want = windows;
  std::erase_if(want, [](const auto& e) { return !reports::current(e.second, kNow); });
  want.insert_or_assign("five_hour", reports::Observed{*reported(json::Json()), kNow});
  FUZZ_CHECK(reports::read(file, limits) == want);
  return 0;
}
