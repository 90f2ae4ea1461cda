#pragma once

#include <curl/curl.h>

#include <memory>

#include "util/result.h"

namespace kelo {

/// Owns one libcurl easy handle; cleaned up exactly once. Move-only.
struct CurlCleanup {
  void (*cleanup)(CURL*) = nullptr;
  void operator()(CURL* handle) const { cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

/// Owns a libcurl header list.
struct CurlHeadersCleanup {
  void (*free_all)(curl_slist*) = nullptr;
  void operator()(curl_slist* list) const { free_all(list); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlHeadersCleanup>;

/// libcurl, opened at run time the first time a transfer needs it: the library and the TLS
/// stack it brings (some 25 libraries, about 4 MB resident) stay out of kelo-app until an alert
/// is posted or the phone thread runs. The functions Kelo calls are looked up by name; they
/// keep libcurl's own names and types.
class CurlLibrary {
 public:
  /// Opens libcurl and runs its global set-up, once for the process (the library's own lazy
  /// set-up is not safe when two threads make their first handles at once). Every later call
  /// gives the same library, or the same error sentence. Safe from any thread.
  [[nodiscard]] static Result<const CurlLibrary*> get();

  /// A new easy handle; null when libcurl could not make one.
  [[nodiscard]] CurlHandle easy() const {
    return CurlHandle(easy_init_(), CurlCleanup{easy_cleanup_});
  }
  /// A header list holding `header`; null when libcurl could not make one.
  [[nodiscard]] CurlHeaders headers(const char* header) const {
    return CurlHeaders(slist_append_(nullptr, header), CurlHeadersCleanup{slist_free_all_});
  }

  /// Runs the transfer `handle` as `easy_perform` does, but sleeps until its connection, one of
  /// libcurl's own timers or `wake` is ready, rather than waking every second to call the
  /// progress function: a quiet stream costs no wake-ups. `wake` is a descriptor that stays
  /// readable once it is (an eventfd written and never read); once it is, the transfer ends
  /// with CURLE_ABORTED_BY_CALLBACK. With `wake` at -1 the wait is at most a second, as with
  /// `easy_perform`.
  [[nodiscard]] CURLcode perform_until_woken(CURL* handle, int wake) const;

  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;

 private:
  friend class CurlLoader;

  CURL* (*easy_init_)() = nullptr;
  void (*easy_cleanup_)(CURL*) = nullptr;
  curl_slist* (*slist_append_)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all_)(curl_slist*) = nullptr;
  CURLM* (*multi_init_)() = nullptr;
  CURLMcode (*multi_cleanup_)(CURLM*) = nullptr;
  CURLMcode (*multi_add_handle_)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle_)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform_)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll_)(CURLM*, curl_waitfd*, unsigned int, int, int*) = nullptr;
  CURLMsg* (*multi_info_read_)(CURLM*, int*) = nullptr;
};

}  // namespace kelo
