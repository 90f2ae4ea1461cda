#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo {

/// A file another program owns (an agent's settings), read whole, with the permission bits
/// its replacement and its backup must keep: such files may hold tokens.
struct ForeignFile {
  std::string text;
  mode_t mode = 0;
};

/// How far reading a foreign file got. `unreachable`: the path itself could not be looked up
/// (a folder on the way is not a folder or is closed to us). `unreadable`: something is
/// there, but it is not a regular file or its bytes could not be read.
enum class ForeignReadFailure { unreachable, unreadable };

/// Why a foreign file could not be read; `error` reads "<path>: <system error>" or
/// "<path> isn't a regular file".
struct ForeignReadError {
  ForeignReadFailure failure;
  Error error;
};

/// Reads the file at `path` (following links) whole. Absent when nothing is there; an error
/// for anything else that stops the read, a folder or other non-regular file included, never
/// "empty": writing over it would lose what the owner keeps there. Never blocks: a FIFO in the
/// file's place is refused rather than waited on.
[[nodiscard]] std::expected<std::optional<ForeignFile>, ForeignReadError> read_foreign_file(
    const std::filesystem::path& path);

/// Where a replacement of `path` goes: the file a symbolic link points to, so that a linked
/// dotfile stays a link. `path` itself when it is no link or the link leads nowhere.
std::filesystem::path foreign_write_target(const std::filesystem::path& path);

/// The temporary name process `pid` writes a replacement of `file` under before the rename: the
/// file name with its extension replaced by "kelo-tmp" and the pid ("config.toml" →
/// "config.kelo-tmp4242"), so that two writers of one file at once never share it.
std::filesystem::path foreign_temp_path(const std::filesystem::path& file, pid_t pid);

/// Replaces `file` itself (a link there is replaced, not followed) with `bytes` in one
/// atomic step, through `foreign_temp_path(file, getpid())`. With `mode` the file gets exactly
/// those permission bits; without, it keeps the bits of the file it replaces, and a new file gets
/// 0666 before the umask. Errors are those of `atomic_write_via`.
[[nodiscard]] Result<void> replace_foreign_file(const std::filesystem::path& file,
                                                std::string_view bytes,
                                                std::optional<mode_t> mode = std::nullopt);

/// Writes `bytes` over `path` the way the agents write their own files: through a symbolic
/// link to the file it points to (`foreign_write_target`), whole, keeping its permission bits.
[[nodiscard]] Result<void> write_foreign_file(const std::filesystem::path& path,
                                              std::string_view bytes);

}  // namespace kelo
