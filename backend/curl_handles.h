// SPDX-License-Identifier: GPL-3.0-or-later
// libcurl's handles as owned values, and the library's start, for the backend's mail and model
// service clients.
#pragma once
#include <curl/curl.h>

#include <memory>

namespace wf::local_backend {

struct CurlEasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlMimeCleanup {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlList = std::unique_ptr<curl_slist, CurlListCleanup>;
using CurlMime = std::unique_ptr<curl_mime, CurlMimeCleanup>;

// Starts libcurl on the first call; false when it could not be started.
inline bool curl_started() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace wf::local_backend
