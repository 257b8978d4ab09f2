// Error texts of the codec: a step, the libopus function that failed, its description.
#pragma once

#include <string>

#include "common/result.h"

namespace quorbel {

// "<prefix><function>: <opus_strerror(code)>"
Error opus_error(const char* prefix, const char* function, int code);

}  // namespace quorbel
