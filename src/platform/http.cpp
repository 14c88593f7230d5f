// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/http.h"

namespace wf::platform {

void raise_for_status(const HttpResponse& response) {
  const int status = response.status;
  // A redirect (3xx) or the default status 0 passes as well.
  if (status < 400) return;
  // 404 gives "Client Error", 503 "Server Error"; 600 and above still throws, as plain "Error".
  const char* kind = status < 500 ? "Client Error" : (status < 600 ? "Server Error" : "Error");
  throw HttpStatusError(status, std::to_string(status) + " " + kind + " for url: " + response.url);
}

}  // namespace wf::platform
