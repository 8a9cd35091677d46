// Included first in every unit that clang compiles (cmake/Warnings.cmake).
// libstdc++ 12 calls its own std::get_temporary_buffer, deprecated since
// C++17, inside std::stable_sort; clang reports that call, in the library's
// header, at every stable_sort of ours (libstdc++ 13 hushes it there). The
// header is read here once with the warning off, which holds for that header
// alone: a deprecated name used anywhere else is still reported.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
