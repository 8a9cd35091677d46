// Template bodies of rt/oneshot.hpp.
#pragma once
