#include "util/curl_library.h"

#include <limits>
#include <memory>
#include <string>

#include "util/shared_library.h"

namespace kelo {

/// Opens the library and fills in a CurlLibrary; kept apart so that the table's function
/// pointers are written in one place only.
class CurlLoader {
 public:
  [[nodiscard]] static Result<const CurlLibrary*> load() {
    // The soname of libcurl's current ABI, whichever TLS flavour the system installed.
    auto opened = open_shared_library("libcurl.so.4", "libcurl");
    if (!opened) {
      return fail(opened.error());
    }
    void* handle = *opened;
    // Kept for the life of the process, like the handle: threads may use it until the end.
    static CurlLibrary library;
    CURLcode (*global_init)(long) = nullptr;
    if (!find_function(handle, "curl_global_init", global_init) ||
        !find_function(handle, "curl_easy_init", library.easy_init_) ||
        !find_function(handle, "curl_easy_cleanup", library.easy_cleanup_) ||
        !find_function(handle, "curl_slist_append", library.slist_append_) ||
        !find_function(handle, "curl_slist_free_all", library.slist_free_all_) ||
        !find_function(handle, "curl_easy_setopt", library.easy_setopt) ||
        !find_function(handle, "curl_easy_perform", library.easy_perform) ||
        !find_function(handle, "curl_easy_getinfo", library.easy_getinfo) ||
        !find_function(handle, "curl_easy_strerror", library.easy_strerror) ||
        !find_function(handle, "curl_multi_init", library.multi_init_) ||
        !find_function(handle, "curl_multi_cleanup", library.multi_cleanup_) ||
        !find_function(handle, "curl_multi_add_handle", library.multi_add_handle_) ||
        !find_function(handle, "curl_multi_remove_handle", library.multi_remove_handle_) ||
        !find_function(handle, "curl_multi_perform", library.multi_perform_) ||
        !find_function(handle, "curl_multi_poll", library.multi_poll_) ||
        !find_function(handle, "curl_multi_info_read", library.multi_info_read_)) {
      return fail(unusable_library(handle, "libcurl"));
    }
    if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return fail(Error::format("libcurl can't start: {}", library.easy_strerror(code)));
    }
    return &library;
  }
};

namespace {

// The transfer error nearest to a failure of libcurl's multi interface, for the sentence shown.
CURLcode transfer_code(CURLMcode code) {
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

}  // namespace

[[nodiscard]] CURLcode CurlLibrary::perform_until_woken(CURL* handle, int wake) const {
  const std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(multi_init_(), multi_cleanup_);
  if (!multi) {
    return CURLE_OUT_OF_MEMORY;
  }
  if (const CURLMcode added = multi_add_handle_(multi.get(), handle); added != CURLM_OK) {
    return transfer_code(added);
  }
  // libcurl shortens any wait to its own next timer (the connect and transfer time-outs);
  // without a descriptor to wake on, a stop is noticed by the progress function instead.
  const int longest_wait_ms = wake >= 0 ? std::numeric_limits<int>::max() : 1000;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (const CURLMcode performed = multi_perform_(multi.get(), &running); performed != CURLM_OK) {
      result = transfer_code(performed);
      break;
    }
    if (running == 0) {
      int left = 0;
      while (const CURLMsg* message = multi_info_read_(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
          result = message->data.result;
        }
      }
      break;
    }
    curl_waitfd woken{.fd = wake, .events = CURL_WAIT_POLLIN, .revents = 0};
    if (const CURLMcode polled = multi_poll_(multi.get(), wake >= 0 ? &woken : nullptr,
                                             wake >= 0 ? 1 : 0, longest_wait_ms, nullptr);
        polled != CURLM_OK) {
      result = transfer_code(polled);
      break;
    }
    if ((woken.revents & CURL_WAIT_POLLIN) != 0) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
  }
  (void)multi_remove_handle_(multi.get(), handle);
  return result;
}

[[nodiscard]] Result<const CurlLibrary*> CurlLibrary::get() {
  // A function-local static is made once, even when threads ask at the same moment.
  static const Result<const CurlLibrary*> loaded = CurlLoader::load();
  return loaded;
}

}  // namespace kelo
