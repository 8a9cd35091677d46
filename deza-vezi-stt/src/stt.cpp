#include "stt.hpp"
