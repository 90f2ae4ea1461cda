/*
 * Reads logind's list of inhibitors and picks out those by others that block sleep or lid
 * handling. list_inhibitors waits for the reply, while the platform's methods send the same
 * request without waiting and let a handler store the filtered list. That handler runs when a
 * later call takes in the bus's arrivals, so other_inhibitors returns the last stored list, not
 * one fetched for that call.
 */
#include "platform/linux/logind_inhibitors.h"

#include <algorithm>
#include <ranges>
#include <string>

#include "platform/linux/linux_platform.h"

namespace kelo {

namespace {

// Compares whole words: "idle:sleep" splits into "idle" and "sleep" and matches, while
// "idle:shutdown" does not.
bool lists_sleep_or_lid(std::string_view what) {
  for (const auto part : std::views::split(what, ':')) {
    const std::string_view word(part.begin(), part.end());
    if (word == "sleep" || word == "handle-lid-switch") {
      return true;
    }
  }
  return false;
}

}  // namespace

[[nodiscard]] Result<std::vector<Inhibitor>> list_inhibitors(dbus::Bus& system_bus) {
  auto reply = system_bus.call(kLogindManager, "ListInhibitors");
  if (!reply) {
    return fail(reply.error());
  }
  return read_inhibitors(*reply);
}

// Walks an array of structs, entering and leaving each one in turn. A failure at any point returns
// the error and drops the entries read so far.
[[nodiscard]] Result<std::vector<Inhibitor>> read_inhibitors(dbus::Message& reply_message) {
  dbus::Message* reply = &reply_message;
  auto entered = reply->enter_container('a', "(ssssuu)");
  if (!entered) {
    return fail(entered.error());
  }
  std::vector<Inhibitor> inhibitors;
  for (;;) {
    auto next = reply->enter_container('r', "ssssuu");
    if (!next) {
      return fail(next.error());
    }
    // No error but nothing entered: the end of the array.
    if (!*next) {
      break;
    }
    Inhibitor inhibitor;
    // A message is read front to back, so the order of fields here and below must follow the
    // signature "ssssuu".
    for (std::string* text : {&inhibitor.what, &inhibitor.who, &inhibitor.why, &inhibitor.mode}) {
      auto read = reply->read_string();
      if (!read) {
        return fail(read.error());
      }
      *text = std::move(*read);
    }
    for (std::uint32_t* number : {&inhibitor.uid, &inhibitor.pid}) {
      auto read = reply->read_u32();
      if (!read) {
        return fail(read.error());
      }
      *number = *read;
    }
    // The struct has to be left before the next one in the array can be entered.
    if (auto left = reply->exit_container(); !left) {
      return fail(left.error());
    }
    inhibitors.push_back(std::move(inhibitor));
  }
  return inhibitors;
}

std::vector<Inhibitor> others_holding_sleep(const std::vector<Inhibitor>& all) {
  std::vector<Inhibitor> others;
  std::ranges::copy_if(all, std::back_inserter(others), [](const Inhibitor& inhibitor) {
    return inhibitor.who != kInhibitorWho && inhibitor.mode == "block" &&
           lists_sleep_or_lid(inhibitor.what);
  });
  return others;
}

std::vector<Inhibitor> LinuxPlatform::other_inhibitors() {
  keep_other_inhibitors_fresh();
  return inhibitors_->others;
}

void LinuxPlatform::keep_other_inhibitors_fresh() {
  ensure_system_bus();
  if (!system_bus_) {
    inhibitors_->others.clear();
    return;
  }
  // Comes before the checks below, since a reply taken in here marks the list as answered.
  system_bus_->take_arrivals();
  InhibitorList& list = *inhibitors_;
  const auto now = std::chrono::steady_clock::now();
  // An ask whose connection closed is never answered: it counts as over after the time-out.
  const bool waiting =
      !list.answered && list.asked_at && now - *list.asked_at < 2 * dbus::kCallTimeout;
  // Age counts from the ask, not the answer: a list asked for 4 seconds ago is kept, an answered
  // one from 12 seconds ago is requested again. Until the new answer comes, the old list stays in
  // use.
  if (waiting || (list.asked_at && now - *list.asked_at < kInhibitorsFresh)) {
    return;
  }
  auto request = system_bus_->new_method_call(kLogindManager, "ListInhibitors");
  if (!request) {
    return;
  }
  auto sent =
      system_bus_->send_async(*request, [shared = inhibitors_](Result<dbus::Message> reply) {
        shared->answered = true;
        auto all = reply ? read_inhibitors(*reply) : Result<std::vector<Inhibitor>>{};
        // A failed ask leaves no list rather than an old one that may be wrong.
        shared->others = reply && all ? others_holding_sleep(*all) : std::vector<Inhibitor>{};
      });
  // A request that was not sent leaves the times alone, so the next call tries again.
  if (sent) {
    list.asked_at = now;
    list.answered = false;
  }
}

}  // namespace kelo
