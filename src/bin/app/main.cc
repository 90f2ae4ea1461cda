// kelo-app: the tray program. Started by the watchdog timer as `kelo-app watchdog`, it runs one
// watchdog check: no lock, no thread, no event loop. Without arguments it runs the tray.
// Anything else is answered here, before the Kelo folder or any other file is touched.

#include <malloc.h>

#include <cstdio>
#include <string_view>

#include "core/kelo_folder.h"
#include "maintenance/watchdog_run.h"
#include "tray_main.h"

namespace {

/// Exit status of a command line kelo-app does not take, as kelo's.
constexpr int kUsageStatus = 2;

constexpr const char* kUsage = "usage: kelo-app [watchdog | --help | --version]\n";

constexpr const char* kHelp =
    "kelo-app " KELO_VERSION
    "\n"
    "kelo-app: the Kelo tray program, which keeps the laptop awake while work runs\n"
    "\n"
    "  kelo-app            run the tray (one per user; a second one ends at once)\n"
    "  kelo-app watchdog   put back what Kelo changed if the tray program is gone\n"
    "\n"
    "The command line is kelo (see kelo help).\n";

/// The tray runs for the whole session: memory freed at the top of a heap goes back to the
/// system once 128 KB gather there. Left to itself, the allocator raises that threshold after
/// large blocks come and go (a scan of thousands of processes) and keeps megabytes for good.
void keep_the_heap_small() {
  constexpr int kTrimThreshold = 128 * 1024;
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    keep_the_heap_small();
    return kelo::run_tray_app();
  }
  const std::string_view first = argv[1];
  if (argc == 2 && first == "watchdog") {
    const std::string_view result = kelo::word(kelo::watchdog_run(kelo::kelo_folder()));
    std::printf("%.*s\n", static_cast<int>(result.size()), result.data());
    return 0;
  }
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && (first == "--version" || first == "-V")) {
    std::puts("kelo-app " KELO_VERSION);
    return 0;
  }
  const std::string_view unknown = first == "watchdog" ? std::string_view(argv[2]) : first;
  std::fprintf(stderr, "kelo-app: unknown argument \"%.*s\"\n%s", static_cast<int>(unknown.size()),
               unknown.data(), kUsage);
  return kUsageStatus;
}
