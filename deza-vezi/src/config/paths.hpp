// The profile directory (DEZA_VEZI_DIR, else the OS config dir + "deza-vezi"),
// the names of the files in it, and the device identity kept there.
// Every call reads the environment and the file system afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "result.hpp"

namespace deza_vezi::config {

using reda_vovu_zira::Result;

// Resolves the profile directory and creates it with its parents.
Result<std::filesystem::path> config_dir();
// Resolves the profile directory without creating it.
Result<std::filesystem::path> config_dir_path();
// Files of the profile directory; each creates the directory first.
Result<std::filesystem::path> config_path();       // config.toml
Result<std::filesystem::path> config_lock_path();  // config.lock
Result<std::filesystem::path> run_lock_path();     // run.lock
Result<std::filesystem::path> token_stamp_path();  // token-stamp

// The device id from `device-id`, trimmed; none when the file is missing or blank.
Result<std::optional<std::string>> device_id_if_present();
// The device id, created (exclusively, so racing processes agree) when absent.
Result<std::string> device_id();
// A fresh random version 4 UUID in canonical lower-case form.
Result<std::string> new_uuid();
// The host name, else "deza-vezi-node".
std::string default_device_name();

}  // namespace deza_vezi::config
