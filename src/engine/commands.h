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

/// The engine's answer to a command from the phone, which is smaller than the reply to `kelo`:
/// a command outside the phone's list gives "not allowed"; `schema` lists each setting with only
/// its key, type, allowed values, category and value; every other command answers with its
/// reply's `ok`, `error` and `next` and the `panel` report. An answer over 2,800 bytes of
/// compact JSON keeps only the watched apps that are on, then only the first 4 agents and no
/// holds.
Json answer_phone_command(Engine& engine, std::string_view name, const Json& arguments,
                          std::uint64_t now);

}  // namespace kelo
