#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/arguments.h"
#include "core/phone_commands.h"
#include "engine/engine.h"
#include "util/json.h"

namespace kelo {

/// The reply to the phone for a command outside its allow-list.
inline constexpr std::string_view kNotAllowed = "not allowed";

/// `{"ok": false, "error": message}`.
Json error_reply(std::string_view message);

/// Runs one command on the engine thread and returns its reply. `arguments` is read as an
/// object; anything else (a missing value, an array, a number) counts as no arguments. A check
/// that fails gives an error reply and changes nothing; every change goes through the settings
/// commit or the engine's hold and sleep operations, which run the decision before the reply
/// is built.
Json handle_command(Engine& engine, std::string_view name, const Json& arguments,
                    std::uint64_t now);

}  // namespace kelo
