/*
 * Picks the python3 interpreter once: /usr/bin/python3 when executable, else the bare name for a
 * PATH search.
 */
#include "testkit/python.hpp"

#include <unistd.h>

namespace testkit {

const std::string& python3() {
  static const std::string interpreter = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  return interpreter;
}

}  // namespace testkit
