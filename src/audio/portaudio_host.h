// The system's sound devices through PortAudio's default host API.
#pragma once

#include "audio/device_layer.h"

namespace quorbel {

// PortAudio is initialized on first use, once for the life of the process, so
// the device list is the one seen at that moment.
const AudioHost& portaudio_host();

}  // namespace quorbel
