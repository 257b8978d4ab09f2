/*
 * Builds codec errors from libopus's own description of a status code.
 */
#include "codec/opus_error.h"

#include <opus.h>

namespace quorbel {

Error opus_error(const char* prefix, const char* function, int code) {
  return make_error(std::string(prefix) + function + ": " + opus_strerror(code));
}

}  // namespace quorbel
