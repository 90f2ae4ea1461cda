#pragma once

#include <dlfcn.h>

namespace kelo {

/// Looks up the function `name` in a library opened with dlopen, as a pointer of the type its
/// header declares. False when the library has no such function (dlerror says why).
template <typename Function>
[[nodiscard]] bool find_function(void* library, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(::dlsym(library, name));
  return function != nullptr;
}

}  // namespace kelo
