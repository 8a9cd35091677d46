// Every runtime kit header compiles on its own and together.
#include "rt/rt.hpp"

#include <gtest/gtest.h>

TEST(RtHeaders, Compile) { SUCCEED(); }
