// kelo-app: the tray program. Started by the watchdog timer as `kelo-app watchdog`, it runs one
// watchdog check: no lock, no thread, no event loop. Otherwise it opens kelo-tray.so, which
// holds the desktop toolkit, the tray and the engine thread, and runs the tray from there. The
// watchdog, started every few minutes on a laptop's battery, so never maps GTK and its
// libraries.

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/kelo_folder.h"
#include "platform/linux/linux_app_control.h"

namespace {

/// Where the tray module lies: `../lib/kelo/kelo-tray.so` from this program's own folder, both
/// in the build tree and where Kelo is installed.
std::filesystem::path tray_module_path() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path folder = error ? std::filesystem::path(".") : self.parent_path();
  return folder / ".." / "lib" / "kelo" / "kelo-tray.so";
}

int run_tray(int argc, char** argv) {
  const std::filesystem::path module = tray_module_path();
  // Kept open for the life of the process: the tray run ends with the process.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "kelo-app: cannot load the tray: %s\n", ::dlerror());
    return 1;
  }
  using TrayMain = int (*)(int, char**);
  auto* tray_main = reinterpret_cast<TrayMain>(::dlsym(handle, "kelo_tray_main"));
  if (tray_main == nullptr) {
    std::fprintf(stderr, "kelo-app: %s is not Kelo's tray: %s\n", module.c_str(), ::dlerror());
    return 1;
  }
  return tray_main(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "watchdog") {
    const std::string result = kelo::watchdog_run(kelo::kelo_folder());
    std::printf("%s\n", result.c_str());
    return 0;
  }
  return run_tray(argc, argv);
}
