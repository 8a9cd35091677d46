// Where the API token is kept: the OS keychain (the default) or a private
// file in the profile directory.
#pragma once

namespace deza_vezi::config::token {

enum class TokenStore { keychain, file };

}  // namespace deza_vezi::config::token
