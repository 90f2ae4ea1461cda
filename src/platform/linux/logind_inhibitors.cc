#include "platform/linux/logind_inhibitors.h"

#include <algorithm>
#include <ranges>
#include <string>

#include "platform/linux/linux_platform.h"

namespace kelo {

namespace {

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
    if (!*next) {
      break;
    }
    Inhibitor inhibitor;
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
  ensure_system_bus();
  if (!system_bus_) {
    return {};
  }
  auto all = list_inhibitors(*system_bus_);
  return all ? others_holding_sleep(*all) : std::vector<Inhibitor>{};
}

}  // namespace kelo
