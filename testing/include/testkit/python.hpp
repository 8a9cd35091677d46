#pragma once
// The Python interpreter tests run their scripts and fixture makers with.
#include <string>

namespace testkit {

// The system's /usr/bin/python3 where there is one, else "python3" from
// PATH. A version manager's python3 on PATH is a shell script that picks a
// version on every start, which costs several times what the tests' scripts
// do (half a second a start on a busy machine).
const std::string& python3();

}  // namespace testkit
