// Template bodies of rt/watch.hpp.
#pragma once
