#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo {

/// Opens the library `soname` with dlopen, to be kept for the life of the process. The failure
/// says "<what> can't be loaded: " and the loader's reason.
[[nodiscard]] inline Result<void*> open_shared_library(const char* soname, std::string_view what) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return fail(Error::format("{} can't be loaded: {}", what, ::dlerror()));
  }
  return library;
}

/// Looks up the function `name` in a library opened with dlopen, as a pointer of the type its
/// header declares. False when the library has no such function (dlerror says why).
template <typename Function>
[[nodiscard]] bool find_function(void* library, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(::dlsym(library, name));
  return function != nullptr;
}

/// Closes a library that lacks a function Kelo calls, right after `find_function` failed, and
/// says "<what> can't be used: " with the loader's reason.
[[nodiscard]] inline Error unusable_library(void* library, std::string_view what) {
  const std::string problem = ::dlerror();
  ::dlclose(library);
  return Error::format("{} can't be used: {}", what, problem);
}

}  // namespace kelo
