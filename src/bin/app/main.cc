// kelo-app: the tray program. Started by the watchdog timer as `kelo-app watchdog`, it runs
// one watchdog check instead: no lock, no thread, no event loop.

#include <cstdio>
#include <string_view>

#include "engine/kelo_folder.h"
#include "platform/linux/linux_app_control.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "watchdog") {
    const std::string result = kelo::watchdog_run(kelo::kelo_folder());
    std::printf("%s\n", result.c_str());
    return 0;
  }
  std::fprintf(stderr, "kelo-app: this build has only the watchdog check (kelo-app watchdog)\n");
  return 2;
}
