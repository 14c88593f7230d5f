// SPDX-License-Identifier: GPL-3.0-or-later
// The card-window process's side of the connection: carries out the app's window requests on the
// toolkit of this process, and sends back bridge calls (answered by the app), closed events and the
// moments windows were shown.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/linux/card_channel.h"
#include "platform/toolkit.h"

namespace wf::platform::linux_os {

// Serves until the app asks this process to end or its end of the channel goes; `first`, a request
// already read from the channel, is served before the ones that follow.
void serve_card_windows(Toolkit& toolkit, CardChannel& channel,
                        std::optional<nlohmann::json> first = std::nullopt);

}  // namespace wf::platform::linux_os
