// SPDX-License-Identifier: GPL-3.0-or-later
// The sound device on Linux: the default input and output through PortAudio (over ALSA or JACK).
#pragma once
#include <memory>

#include "platform/audio_device.h"

namespace wf::platform::linux_os {

// The PortAudio device (one per process). PortAudio itself starts on its first recording or
// playback. Only one recording or playback runs at a time: starting one ends the one that runs,
// whose caller then returns at once (an ended recording hands back what it had captured).
std::shared_ptr<voice::AudioDevice> portaudio_device();

}  // namespace wf::platform::linux_os
