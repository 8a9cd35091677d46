#include "entry.hpp"

#include <csignal>
#include <cstdio>
#include <string_view>

#include "log.hpp"

namespace deza_vezi {

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket come back as errors, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  reda_vovu_zira::log::install(reda_vovu_zira::log::settings_from_env());
  // The command grammar and dispatcher replace this placeholder.
  if (argc >= 2 && (std::string_view(argv[1]) == "version" || std::string_view(argv[1]) == "--version" ||
                    std::string_view(argv[1]) == "-V")) {
    std::printf("deza-vezi %s\n", DEZA_VEZI_VERSION);
    return 0;
  }
  std::fprintf(stderr, "error: this build only knows `deza-vezi version`\n");
  return 1;
}

}  // namespace deza_vezi
