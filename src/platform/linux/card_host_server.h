// The card-window process's side of the connection: carries out the app's window requests on the
// toolkit of this process, and sends back bridge calls (answered by the app), closed events and the
// moments windows were shown.
#pragma once
#include "platform/linux/card_channel.h"
#include "platform/toolkit.h"

namespace wf::platform::linux_os {

// Serves until the app asks this process to end or its end of the channel goes.
void serve_card_windows(Toolkit& toolkit, CardChannel& channel);

}  // namespace wf::platform::linux_os
