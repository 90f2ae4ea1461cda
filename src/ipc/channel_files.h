#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelo {

/// Requests waiting for the app: `<id>.tmp` while being written, `<id>.json` once sent.
std::filesystem::path requests_folder(const std::filesystem::path& kelo_folder);
/// Replies waiting for the tool: `<id>.json`.
std::filesystem::path replies_folder(const std::filesystem::path& kelo_folder);

/// A request id: the wall-clock time in nanoseconds, "-", and the sender's process id.
std::string make_request_id(std::uint64_t unix_nanoseconds, pid_t pid);

/// Whether the app accepts `id`: 1 to 40 characters, each an ASCII letter, digit or "-".
/// Anything else could name a path outside the channel folders or collide with temp files.
bool valid_request_id(std::string_view id);

}  // namespace kelo
