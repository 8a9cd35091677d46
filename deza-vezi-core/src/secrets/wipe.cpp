#include "secrets/wipe.hpp"

#include <openssl/crypto.h>

namespace reda_vovu_zira::secrets {

void wipe(std::string& s) noexcept {
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

}  // namespace reda_vovu_zira::secrets
