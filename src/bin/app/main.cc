// kelo-app: the tray program. Started by the watchdog timer as `kelo-app watchdog`, it runs one
// watchdog check: no lock, no thread, no event loop. Otherwise it runs the tray.

#include <cstdio>
#include <string>
#include <string_view>

#include "core/kelo_folder.h"
#include "platform/linux/linux_app_control.h"
#include "tray_main.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "watchdog") {
    const std::string result = kelo::watchdog_run(kelo::kelo_folder());
    std::printf("%s\n", result.c_str());
    return 0;
  }
  return kelo::run_tray_app();
}
