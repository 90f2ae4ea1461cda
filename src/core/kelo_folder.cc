/*
 * Works out the per-user Kelo folder from the environment or the home folder; `kelo_folder` adds
 * the creation step to the bare path from `kelo_folder_path`.
 */
#include "core/kelo_folder.h"

#include <cstdlib>
#include <system_error>

#include "util/files.h"
#include "util/home.h"

namespace kelo {

namespace fs = std::filesystem;

fs::path kelo_folder_path() {
  // An empty value fails the same test as a relative one.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return fs::path(config) / "kelo";
  }
  return home_folder().value_or(fs::path(".")) / ".config" / "kelo";
}

fs::path kelo_folder() {
  fs::path folder = kelo_folder_path();
  (void)make_private_folder(folder);
  return folder;
}

}  // namespace kelo
