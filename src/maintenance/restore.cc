#include "maintenance/restore.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>

#include "core/kelo_folder.h"
#include "engine/journal.h"
#include "ipc/heartbeat.h"
#include "ipc/request_client.h"
#include "platform/linux/linux_app_control.h"
#include "platform/linux/linux_platform.h"
#include "util/time_text.h"

namespace kelo {

namespace fs = std::filesystem;

RestoreReport restore_everything(const fs::path& kelo_folder, AppControl& control) {
  RestoreReport report;
  bool settled = true;
  const auto rewrite_failed = [&](std::string_view journal, const Error& error) {
    report.journal_problems.push_back(
        fmt::format("couldn't rewrite {}: {}", (kelo_folder / journal).string(), error.message));
  };
  // A journal that can't be read is left as it is: its entries may still be owed.
  if (auto touched = read_touched(kelo_folder); !touched) {
    report.journal_problems.push_back(touched.error().message);
  } else {
    const auto remaining = control.restore_apps(std::move(*touched), {});
    // A journal that can't be rewritten still lists its entries on disk: not restored.
    if (auto saved = save_touched(kelo_folder, remaining); !saved) {
      rewrite_failed(kTouchedJournal, saved.error());
    }
    settled = remaining.empty();
  }
  if (auto record = read_restore(kelo_folder); !record) {
    report.journal_problems.push_back(record.error().message);
  } else if (!record->is_default()) {
    control.restore_settings(*record);
    if (auto saved = save_restore(kelo_folder, *record); !saved) {
      rewrite_failed(kRestoreJournal, saved.error());
    }
    settled = settled && record->is_default();
  }
  remove_hold_marker(kelo_folder);
  settled = settled && report.journal_problems.empty();
  report.outcome = settled ? RestoreOutcome::restored : RestoreOutcome::partly_restored;
  return report;
}

[[nodiscard]] std::expected<void, PendingChanges> stop_app_and_restore(const fs::path& kelo_folder,
                                                                       AppControl& control) {
  const auto now = unix_now();
  if (heartbeat_fresh(kelo_folder, now)) {
    // The reply's content does not matter; what counts is that the app goes away and stops
    // touching the journals before they are restored here.
    (void)send_request(kelo_folder, "quit", Json::object(), std::chrono::seconds(5));
    for (int check = 0; check < 50 && app_process_alive(kelo_folder); ++check) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  RestoreReport report = restore_everything(kelo_folder, control);
  PendingChanges pending = describe_pending(kelo_folder);
  if (report.outcome == RestoreOutcome::restored && pending.empty()) {
    return {};
  }
  std::ranges::move(report.journal_problems, std::back_inserter(pending));
  return std::unexpected(std::move(pending));
}

[[nodiscard]] std::expected<void, PendingChanges> stop_app_and_restore(
    const fs::path& kelo_folder) {
  LinuxPlatform platform = LinuxPlatform::probe();
  LinuxAppControl control(platform, kelo_folder);
  return stop_app_and_restore(kelo_folder, control);
}

}  // namespace kelo
