#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/unique_fd.h"

namespace kelo {

/// The temporary name the atomic write uses for `target`: the file name with its extension
/// replaced by "tmp" followed by `pid` ("config.json" → "config.tmp4242"; a name without an
/// extension gets one: "alive" → "alive.tmp4242").
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, pid_t pid);

/// What an atomic write promises besides readers seeing the old file or the new one whole.
enum class Durability {
  /// The bytes reach the disk before the rename: the new file survives a power loss.
  flushed,
  /// No flush to disk: after a power loss the file may hold the old bytes or none. For files
  /// whose loss does no harm: rewritten every few seconds (the heartbeat, where a flush each
  /// time would keep a laptop's disk awake) or read and deleted at once (the replies to `kelo`).
  unflushed,
};

/// Writes `bytes` to `target` whole: a temporary file beside it (mode 0666 before the umask),
/// every byte written, flushed to disk (unless `durability` says otherwise), then renamed over
/// the target. On any failure the target is untouched and the temporary file is removed.
[[nodiscard]] Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                        Durability durability = Durability::flushed);

/// Like `atomic_write`, but the file gets exactly `mode` (for secrets: 0600).
[[nodiscard]] Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                        mode_t mode);

/// Like `atomic_write`, with the temporary file at `temp` (it must lie beside the target), for
/// files of other programs that expect their own temporary names. With `mode` the file gets
/// exactly those permission bits, else 0666 before the umask.
[[nodiscard]] Result<void> atomic_write_via(const std::filesystem::path& target,
                                            const std::filesystem::path& temp,
                                            std::string_view bytes, std::optional<mode_t> mode,
                                            Durability durability = Durability::flushed);

/// Writes all of `bytes` to `fd`, again after an interruption or a short write. The error says
/// "write failed" and why.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

/// Writes `bytes` to the file `name` below the open folder `directory` (or `AT_FDCWD`) in place,
/// not atomically: created with `mode` when missing, else emptied first; `extra_flags` are added
/// to the open's (such as `O_NOFOLLOW`). The error is the system's own text.
[[nodiscard]] Result<void> write_in_place(int directory, const char* name, std::string_view bytes,
                                          mode_t mode, int extra_flags = 0);

/// Reads from `fd` until end of file. Absent on a read error, or once more than `limit`
/// bytes have come (when a limit is given).
std::optional<std::string> read_all(int fd, std::optional<std::size_t> limit = std::nullopt);

/// Whether a read that leaves room in the buffer is taken as the end of the file. Procfs hands
/// a small file (a stat line) whole to a read with room for it, which saves the read that would
/// return nothing; other files are read to their end.
enum class ShortRead { is_the_end, read_on };

/// Reads the open file `fd` from `offset` into `buffer` until it is full or the file ends (with
/// `ShortRead::is_the_end`, also after one read that leaves room), without moving the file's
/// offset. Returns the bytes read; absent on a read error.
std::optional<std::size_t> read_at_offset(int fd, std::span<char> buffer, std::size_t offset,
                                          ShortRead short_read);

/// Reads the open file `fd` from its start into `buffer`, without moving the file's offset; the
/// buffer doubles while it fills up and keeps its size for the next read. The text read is the
/// buffer's first bytes; absent on a read error.
std::optional<std::string_view> read_from_start(int fd, std::string& buffer, ShortRead short_read);

/// Writes `bytes` to the entry `name` of the open folder `directory` whole, like `atomic_write`:
/// the temporary file and the rename stay inside that folder whatever its path now leads to.
/// With `mode` the file gets exactly those permission bits, else 0666 before the umask.
[[nodiscard]] Result<void> atomic_write_at(int directory, std::string_view name,
                                           std::string_view bytes,
                                           Durability durability = Durability::flushed,
                                           std::optional<mode_t> mode = std::nullopt);

/// Reads a whole regular file. Absent when it is missing, not a regular file, unreadable or
/// (when a limit is given) longer than `limit` bytes. The open never blocks, so a FIFO put in
/// the file's place is refused rather than waited on.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::optional<std::size_t> limit = std::nullopt);

/// Modification time of a file in nanoseconds since the epoch; absent when it can't be read.
std::optional<std::int64_t> modification_time_ns(const std::filesystem::path& path);

/// Whether `make_private_folder` creates the missing parents of the folder or fails.
enum class MissingParents { create, fail };

/// Makes `folder` a folder only the user can use: it must be a real folder, not a symbolic
/// link, owned by the effective user; its mode is set to 0700. Fails, changing nothing, when
/// it cannot be made or is not the user's own.
[[nodiscard]] Result<void> make_private_folder(const std::filesystem::path& folder,
                                               MissingParents parents = MissingParents::create);

/// Whether `open_private_folder` makes a missing folder.
enum class MissingFolder { create, fail };

/// Opens `folder` for work relative to it (`openat`, `unlinkat`, `fchmod`): never through a
/// symbolic link, only a folder owned by the effective user, whose mode is then set to 0700
/// through the descriptor. With `MissingFolder::create` a missing folder is made (its missing
/// parents too). Fails, changing nothing, for a symbolic link, something that is not a folder
/// or another user's folder; the error names the folder and what is wrong with it.
[[nodiscard]] Result<UniqueFd> open_private_folder(const std::filesystem::path& folder,
                                                   MissingFolder missing);

}  // namespace kelo
