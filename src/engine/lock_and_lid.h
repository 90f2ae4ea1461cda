#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelo {

/// A lock that another program holds against sleep or the lid switch (logind's inhibitor list).
struct Inhibitor {
  std::string what;  ///< colon-separated: "sleep", "handle-lid-switch", "idle", ...
  std::string who;
  std::string why;
  std::string mode;  ///< "block" or "delay"
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
  bool operator==(const Inhibitor&) const = default;
};

/// The keep-awake lock, suspending, and the lid as the session manager reports it.
class LockAndLid {
 public:
  virtual ~LockAndLid() = default;

  /// Takes the keep-awake lock with `why` shown by the system. Idempotent. The error carries
  /// the sentence to show the user.
  [[nodiscard]] virtual Result<void> take_keep_awake_lock(std::string_view why) = 0;
  /// Always succeeds, also when nothing is held.
  virtual void release_keep_awake_lock() = 0;
  /// Whether the lock handle still exists.
  virtual bool holds_lock() = 0;
  /// Asks the system to suspend; the machine may or may not sleep.
  virtual void suspend_now() = 0;
  virtual bool lid_closed() = 0;
  /// Absent when it can't be told.
  virtual std::optional<bool> docked() = 0;
  /// Whether the lid property can be read at all (reconnects the system bus first).
  virtual bool logind_reachable() = 0;
  /// The locks with which other programs block sleep or the lid switch, Kelo's own left out;
  /// empty when logind can't be asked. Answered from a list read in the background, without
  /// waiting for logind; the engine asks for it only when a status is built.
  virtual std::vector<Inhibitor> other_inhibitors() = 0;
};

}  // namespace kelo
