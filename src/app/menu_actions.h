#pragma once

#include <chrono>
#include <cstdint>

#include "approve/auto_approve.h"
#include "engine/engine.h"
#include "ui/menu_click.h"

namespace kelo {

/// Applies a menu click on the engine thread. A change of settings goes through the settings
/// commit (saved, then decided at once); a switched auto-approve queues its notice with the
/// engine's. The actions the main thread carries out itself (opening files, quitting) and the
/// phone control items, which this build does not offer, change nothing here.
void apply_menu_command(Engine& engine, AutoApproveSwitch& auto_approve, const MenuCommand& command,
                        std::uint64_t now, std::chrono::steady_clock::time_point steady_now);

}  // namespace kelo
