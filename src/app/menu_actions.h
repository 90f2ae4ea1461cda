#pragma once

#include <chrono>
#include <cstdint>

#include "approve/auto_approve.h"
#include "engine/engine.h"
#include "ui/menu_click.h"

namespace kelo {

/// Applies a menu click on the engine thread. A click that changes a mode or a setting calls the
/// engine operation a command of `kelo` calls (saved through the settings commit, then decided
/// at once); a switched auto-approve queues its notice with the engine's.
void apply_menu_command(Engine& engine, AutoApproveSwitch& auto_approve, const MenuCommand& command,
                        std::uint64_t now, std::chrono::steady_clock::time_point steady_now);

/// The menu's "ntfy:on": a newly generated topic replaces the setting through the settings
/// commit, and the topic's page opens. Fails, changing nothing, when no random bytes can be
/// had.
[[nodiscard]] Result<void> turn_on_phone_alerts(Engine& engine, std::uint64_t now);

/// The menu's "ntfy:off": the topic is cleared through the settings commit.
void turn_off_phone_alerts(Engine& engine, std::uint64_t now);

}  // namespace kelo
