// Template bodies of rt/channel.hpp.
#pragma once
