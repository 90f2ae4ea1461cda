#pragma once

#include <fmt/core.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_record.h"
#include "engine/lock_and_lid.h"

namespace kelo::testing {

/// A `LockAndLid` that records the lock, suspend and inhibitor calls and answers from its
/// public fields.
class FakeLockAndLid : public LockAndLid, public CallRecord {
 public:
  bool lid = false;
  std::optional<bool> docked_answer = false;
  bool logind = true;
  /// What logind would list as other programs' sleep and lid-switch locks.
  std::vector<Inhibitor> others;
  /// When set, taking the lock fails with this text.
  std::optional<std::string> lock_refusal;
  /// The lock handle disappears (the lock was taken but is no longer held).
  bool lock_vanished = false;

  // What happened.
  bool locked = false;
  std::string lock_reason;

  Result<void> take_keep_awake_lock(std::string_view why) override {
    calls.push_back(fmt::format("take_keep_awake_lock {}", why));
    if (lock_refusal) {
      return fail(*lock_refusal);
    }
    locked = true;
    lock_vanished = false;
    lock_reason = why;
    return {};
  }
  void release_keep_awake_lock() override {
    calls.push_back("release_keep_awake_lock");
    locked = false;
  }
  bool holds_lock() override { return locked && !lock_vanished; }
  void suspend_now() override { calls.push_back("suspend_now"); }
  bool lid_closed() override { return lid; }
  std::optional<bool> docked() override { return docked_answer; }
  bool logind_reachable() override { return logind; }
  std::vector<Inhibitor> other_inhibitors() override {
    calls.push_back("other_inhibitors");
    return others;
  }
};

}  // namespace kelo::testing
