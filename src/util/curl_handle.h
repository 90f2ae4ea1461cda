#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kelo {

/// libcurl's global set-up, done once for the process before the first handle is made: the
/// library's own lazy set-up is not safe when two threads make their first handles at once.
inline void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

/// Owns one libcurl easy handle; cleaned up exactly once. Move-only. Layers that use it link
/// libcurl themselves; the shared utilities do not.
struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

/// Owns a libcurl header list.
struct CurlSlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistCleanup>;

}  // namespace kelo
