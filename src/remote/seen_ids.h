#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>

#include "remote/screening.h"
#include "util/result.h"

namespace kelo {

/// The most seen ids the file keeps: as many as the rate limit lets in while an id is
/// remembered.
inline constexpr std::size_t kMostKeptSeenIds =
    (kSeenIdSeconds / kRateWindowSeconds + 1) * kMaxCommandsPerWindow;

/// The ids of `remote-seen.json` in the Kelo folder `folder` accepted at most `kSeenIdSeconds`
/// before `now`, oldest first, at most `kMostKeptSeenIds` of them (the newest). A missing file
/// gives none. A file that is not a list of ids and times is renamed to
/// "remote-seen.broken-<now>.json" and gives none: then only the age check keeps an old
/// command from running again.
std::deque<SeenId> load_seen_ids(const std::filesystem::path& folder, std::uint64_t now);

/// Writes `ids` (at most the newest `kMostKeptSeenIds`) to `remote-seen.json` atomically and
/// owner-only.
[[nodiscard]] Result<void> save_seen_ids(const std::filesystem::path& folder,
                                         const std::deque<SeenId>& ids);

/// Adds the ids kept by an earlier kelo-app to `memories`, once per process: the first phone
/// thread reads them, the ones after it find them there.
void add_kept_seen_ids(CheckMemories& memories, const std::filesystem::path& folder,
                       std::uint64_t now);

/// Writes the seen ids of `memories` to the file, under their lock, so that of two threads
/// writing one after another the later one writes everything both accepted.
[[nodiscard]] Result<void> keep_seen_ids(CheckMemories& memories,
                                         const std::filesystem::path& folder);

}  // namespace kelo
