#include "util/curl_library.h"

#include <dlfcn.h>

#include <string>

#include "util/shared_library.h"

namespace kelo {

/// Opens the library and fills in a CurlLibrary; kept apart so that the table's function
/// pointers are written in one place only.
class CurlLoader {
 public:
  [[nodiscard]] static Result<const CurlLibrary*> load() {
    // The soname of libcurl's current ABI, whichever TLS flavour the system installed.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      return fail(Error::format("libcurl can't be loaded: {}", ::dlerror()));
    }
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
        !find_function(handle, "curl_easy_strerror", library.easy_strerror)) {
      const std::string problem = ::dlerror();
      ::dlclose(handle);
      return fail(Error::format("libcurl can't be used: {}", problem));
    }
    if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return fail(Error::format("libcurl can't start: {}", library.easy_strerror(code)));
    }
    return &library;
  }
};

[[nodiscard]] Result<const CurlLibrary*> CurlLibrary::get() {
  // A function-local static is made once, even when threads ask at the same moment.
  static const Result<const CurlLibrary*> loaded = CurlLoader::load();
  return loaded;
}

}  // namespace kelo
