/*
 * Builds the starter settings text from a fixed template and writes it once as config.toml.
 * starter_text fills the two placeholders with TOML-escaped values, and starter_toml supplies the
 * default API address and the host name. init resolves and creates the profile directory, waits
 * for config.lock, refuses any existing entry and writes the file atomically.
 */
#include "config/init.hpp"

#include <sys/stat.h>

#include "atomic.hpp"
#include "build_settings.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "hw.hpp"
#include "lock.hpp"
#include "toml/write.hpp"

namespace deza_vezi::config {

namespace {

constexpr std::string_view kTemplate =
    "# deza-vezi config\n"
    "api_url = \"{api_url}\"\n"
    "device_name = \"{device_name}\"\n"
    "\n"
    "# Active radi model (must be downloaded to serve inference). Omit for tools-only.\n"
    "# model = \"qwen3.5-9b-q4\"\n"
    "\n"
    "# Decision model answering Zolt's decisions (must be downloaded). Omit for none.\n"
    "# decision_model = \"d1-3b-q4\"\n"
    "\n"
    "# STT execution provider: cpu | coreml | cuda. Omit to choose automatically:\n"
    "# an NVIDIA GPU (CUDA) for a non-quantized model it can run, the CPU otherwise.\n"
    "# transcribe_provider = \"cpu\"\n"
    "\n"
    "# Where the API token is kept: keychain (default) | file (<config dir>/token,\n"
    "# mode 600 \xE2\x80\x94 for a machine with no Secret Service, e.g. a container).\n"
    "# token_store = \"file\"\n"
    "\n"
    "# Local MCP servers to expose:\n"
    "# [[mcp_servers]]\n"
    "# id = \"filesystem\"\n"
    "# name = \"Filesystem\"\n"
    "# command = \"npx\"\n"
    "# args = [\"-y\", \"@modelcontextprotocol/server-filesystem\", \"/tmp\"]\n"
    "# enabled = true\n";

// The inside of a basic string: the written form without its quotes.
std::string escaped(std::string_view s) {
  // string_text returns the quoted form; dropping its first and last characters leaves the escaped
  // contents, which the template already wraps in quotes.
  std::string quoted = reda_vovu_zira::toml::string_text(s);
  return quoted.substr(1, quoted.size() - 2);
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a value that itself contains the placeholder is
  // not expanded again and the loop ends.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

std::string starter_text(std::string_view api_url, std::string_view device_name) {
  std::string text(kTemplate);
  replace_all(text, "{api_url}", escaped(api_url));
  replace_all(text, "{device_name}", escaped(device_name));
  return text;
}

std::string starter_toml() {
  return starter_text(default_api_url(), reda_vovu_zira::hw::host_name().value_or("deza-vezi-node"));
}

reda_vovu_zira::Result<std::filesystem::path> init() {
  DV_TRY_ASSIGN(auto dir, config_dir());
  // held keeps the lock for the rest of this function, so the existence check and the write both
  // happen under it.
  DV_TRY_ASSIGN(auto held, deza_vezi::lock::wait(dir / "config.lock", build_settings::config_lock_wait()));
  std::filesystem::path path = dir / "config.toml";
  struct stat st {};
  // lstat rather than stat, so a symbolic link counts as present even when its target is missing.
  if (::lstat(path.c_str(), &st) == 0) return reda_vovu_zira::fail("config already exists at {}", path.string());
  // The atomic write with mode 0600 means a reader never sees a partly written starter file.
  DV_TRY(reda_vovu_zira::atomic::write(path, starter_toml(), 0600));
  return path;
}

}  // namespace deza_vezi::config
