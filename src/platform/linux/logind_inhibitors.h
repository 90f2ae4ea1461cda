#pragma once

#include <string_view>
#include <vector>

#include "engine/lock_and_lid.h"
#include "util/dbus/bus.h"
#include "util/result.h"

namespace kelo {

/// The "who" Kelo gives logind when it takes its keep-awake lock; how Kelo's own lock is told
/// from the others in logind's list.
inline constexpr std::string_view kInhibitorWho = "Kelo";

/// Every inhibitor logind lists (its `ListInhibitors`), in its order.
[[nodiscard]] Result<std::vector<Inhibitor>> list_inhibitors(dbus::Bus& system_bus);
/// The same list read from a reply to `ListInhibitors`.
[[nodiscard]] Result<std::vector<Inhibitor>> read_inhibitors(dbus::Message& reply);

/// The inhibitors of `all` that keep the machine awake: they block ("delay" locks only hold
/// sleep off for a few seconds) "sleep" or "handle-lid-switch", and are not Kelo's own.
std::vector<Inhibitor> others_holding_sleep(const std::vector<Inhibitor>& all);

}  // namespace kelo
