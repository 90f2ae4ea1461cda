#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "call_record.h"
#include "engine/lid_policy.h"

namespace kelo::testing {

/// A `LidPolicy` answering from public fields; each call is recorded with the power source it
/// was asked for ("lid_close_sleeps battery", "kde_lid_action charger").
class FakeLidPolicy : public LidPolicy, public CallRecord {
 public:
  bool kde = false;
  std::optional<std::uint32_t> kde_action = 0;
  bool lid_sleeps = true;
  bool desktop_lid = true;

  bool desktop_is_kde() override { return kde; }
  std::optional<std::uint32_t> kde_lid_action(bool on_charger) override {
    record("kde_lid_action", on_charger);
    return kde_action;
  }
  bool lid_close_sleeps(bool on_charger) override {
    record("lid_close_sleeps", on_charger);
    return lid_sleeps;
  }
  bool desktop_handles_lid(bool on_charger) override {
    record("desktop_handles_lid", on_charger);
    return desktop_lid;
  }

 private:
  void record(const std::string& name, bool on_charger) {
    calls.push_back(name + (on_charger ? " charger" : " battery"));
  }
};

}  // namespace kelo::testing
