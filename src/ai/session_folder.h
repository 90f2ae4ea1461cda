#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace kelo {

/// A modification time: seconds, then nanoseconds (pairs compare in that order).
using FileTime = std::pair<std::int64_t, std::int64_t>;

/// What one search of a session folder found.
struct FolderSearch {
  /// Newest modification time of any entry under the folder (not the folder itself).
  std::optional<FileTime> newest;
  /// Entries taken from the budget, hidden ones included.
  std::size_t entries_seen = 0;
};

/// How many levels under an agent's session folder count as its activity.
inline constexpr int kSessionFolderDepth = 5;

/// Searches `folder` for its newest modification time, at most `depth` levels deep and
/// `budget` entries in all. Hidden entries count against the budget but are skipped;
/// symbolic links inside are not followed. A folder that can't be listed yields nothing.
/// The detector keeps its answer current from events instead (`SessionFolderWatch`) and walks
/// with this search, without a budget, only where the folder can't be watched.
FolderSearch newest_modification(const std::filesystem::path& folder,
                                 int depth = kSessionFolderDepth, std::size_t budget = 20000);

}  // namespace kelo
