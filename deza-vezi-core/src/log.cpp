/*
 * Builds the process's stderr loggers from a filter text and a colour style. All state lives in
 * one heap State that is never freed. Each logger is cached by target and is reconfigured whenever
 * install or set_sink_for_testing swaps the shared sink, so loggers fetched early follow later
 * settings. Records pass through a pattern with two custom flags: one for the level name, and one
 * for the message.
 */
#include "log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "host/text.hpp"

namespace reda_vovu_zira::log {
namespace {

struct State {
  std::mutex mu;
  Settings settings;
  bool colour = false;
  bool terminal = false;  // stderr is a terminal: messages are made visible
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

State& state() {
  static State* s = new State();  // never destroyed: loggers outlive static teardown
  return *s;
}

// "%*" prints the upper-case level name, coloured when the style allows it.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit LevelFlag(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name, start;
    switch (msg.level) {
      case spdlog::level::critical:
      // critical shares the ERROR name; any level not listed prints as TRACE.
      case spdlog::level::err: name = "ERROR"; start = "\x1b[1;31m"; break;
      case spdlog::level::warn: name = "WARN"; start = "\x1b[33m"; break;
      case spdlog::level::info: name = "INFO"; start = "\x1b[32m"; break;
      case spdlog::level::debug: name = "DEBUG"; start = "\x1b[34m"; break;
      default: name = "TRACE"; start = "\x1b[36m"; break;
    }
    // The reset sequence is written only when the start sequence was, so uncoloured output carries
    // no escape bytes.
    if (colour_) dest.append(start.data(), start.data() + start.size());
    dest.append(name.data(), name.data() + name.size());
    if (colour_) {
      constexpr std::string_view reset = "\x1b[0m";
      dest.append(reset.data(), reset.data() + reset.size());
    }
  }
  // clone must carry colour_ so that a copied formatter prints the same way.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(colour_); }

 private:
  bool colour_;
};

// "%&" prints the message. Messages carry text from outside (server errors,
// tool names, frame types); on a terminal every control character in it is
// made visible so that no peer can move the cursor, clear the screen or set
// the window title. Files and pipes get the text as it is.
class MessageFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit MessageFlag(bool terminal) : terminal_(terminal) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (!terminal_) {
      dest.append(text.data(), text.data() + text.size());
      return;
    }
    const std::string shown = host::visible(text);
    dest.append(shown.data(), shown.data() + shown.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<MessageFlag>(terminal_); }

 private:
  bool terminal_;
};

std::unique_ptr<spdlog::formatter> make_formatter(bool colour, bool terminal) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelFlag>('*', colour);
  f->add_flag<MessageFlag>('&', terminal);
  f->set_pattern("[%Y-%m-%d %H:%M:%S %* %n] %&");
  return f;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view v) {
  std::string s(v);
  // Level names match in any letter case, so WARN, Warn and warn all give warn.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "trace") return spdlog::level::trace;
  if (s == "debug") return spdlog::level::debug;
  if (s == "info") return spdlog::level::info;
  if (s == "warn" || s == "warning") return spdlog::level::warn;
  if (s == "error") return spdlog::level::err;
  if (s == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// flush_on at trace flushes after every record, so no line waits in a buffer.
void configure(State& s, spdlog::logger& l) {
  l.sinks().clear();
  l.sinks().push_back(s.sink);
  l.set_level(level_for(s.settings.filter, l.name()));
  l.flush_on(spdlog::level::trace);
}

void ensure_sink(State& s) {
  if (s.sink) return;
  // When a logger is needed before install, the sink is built here with colour still false.
  s.terminal = host::is_terminal(STDERR_FILENO);
  s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  s.sink->set_formatter(make_formatter(s.colour, s.terminal));
}

}  // namespace

spdlog::level::level_enum level_for(std::string_view filter, std::string_view target) {
  auto level = spdlog::level::err;  // a filter with no global directive shows errors only
  bool have_global = false;
  std::size_t best = 0;
  bool have_best = false;
  // Items are read left to right. For example, "info,reda_vovu_zira::llama=debug" gives target
  // "reda_vovu_zira::llama::server" info first, then debug from the module item, which matches as
  // a prefix followed by "::".
  while (!filter.empty()) {
    auto comma = filter.find(',');
    auto item = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lv = parse_level(item)) {
        // Once a module has matched, a later global level no longer applies: under "a=debug,warn",
        // target a stays at debug.
        if (!have_best) level = *lv;
        have_global = true;
        continue;
      }
      // A bare module name turns everything on for that module.
      if (target.substr(0, item.size()) == item && item.size() >= best) {
        best = item.size();
        have_best = true;
        level = spdlog::level::trace;
      }
      continue;
    }
    auto module = trim(item.substr(0, eq));
    auto lv = parse_level(trim(item.substr(eq + 1)));
    if (!lv) continue;
    // Module "a::b" matches the targets "a::b" and "a::b::c" but not "a::bc". Because of the >=
    // test, a later item for the same module overrides an earlier one.
    bool prefix = target.substr(0, module.size()) == module &&
                  (target.size() == module.size() || target.substr(module.size(), 2) == "::");
    if (prefix && module.size() >= best) {
      best = module.size();
      have_best = true;
      level = *lv;
    }
  }
  (void)have_global;
  return level;
}

Settings settings_from_env() {
  Settings s;
  // An empty SPDLOG_LEVEL leaves no directive, so every target shows errors only.
  if (const char* f = std::getenv("SPDLOG_LEVEL"); f != nullptr) s.filter = f;
  if (const char* st = std::getenv("SPDLOG_STYLE"); st != nullptr) {
    std::string_view v = st;
    if (v == "always") s.style = Style::always;
    else if (v == "never") s.style = Style::never;
  }
  return s;
}

void install(const Settings& settings) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.settings = settings;
  // In automatic style, colour needs stderr to be a tty and NO_COLOR to be unset.
  s.colour = settings.style == Style::always ||
             (settings.style == Style::automatic && ::isatty(STDERR_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr);
  // terminal is decided apart from colour, so the never style still makes control characters
  // visible on a terminal.
  s.terminal = host::is_terminal(STDERR_FILENO);
  s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  s.sink->set_formatter(make_formatter(s.colour, s.terminal));
  // Each logger already handed out gets the new sink and a level recomputed from the new filter.
  for (auto& [_, l] : s.loggers) configure(s, *l);
}

void set_sink_for_testing(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.sink = std::move(sink);
  s.sink->set_formatter(make_formatter(false, false));
  for (auto& [_, l] : s.loggers) configure(s, *l);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  // Lookup and creation happen under one lock, so two threads asking for the same target get the
  // same logger.
  auto it = s.loggers.find(std::string(target));
  if (it != s.loggers.end()) return it->second;
  ensure_sink(s);
  auto l = std::make_shared<spdlog::logger>(std::string(target));
  configure(s, *l);
  s.loggers.emplace(std::string(target), l);
  return l;
}

}  // namespace reda_vovu_zira::log
