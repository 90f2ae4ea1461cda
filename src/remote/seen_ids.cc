/*
 * Carries the ids of accepted commands across restarts in a JSON file. `add_kept_seen_ids` merges
 * the file into the shared memory once, and `keep_seen_ids` writes that memory back. The merge
 * must come before the first save, because a save replaces the whole file with what the memory
 * holds.
 */
#include "remote/seen_ids.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/kelo_folder.h"
#include "util/files.h"
#include "util/json.h"

namespace kelo {
namespace {

// Far more than the most ids the file keeps, each at its longest.
constexpr std::size_t kLongestFile = std::size_t{4} << 20;

// The entries of the file's text; none when it is not {"seen": [{"id": text, "accepted": n}…]}.
std::optional<std::deque<SeenId>> parse_seen_ids(std::string_view text) {
  auto parsed = parse_json(text, DuplicateKeys::reject);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const Json* list = json_member(*parsed, "seen");
  if (list == nullptr || !list->is_array()) {
    return std::nullopt;
  }
  std::deque<SeenId> ids;
  for (const Json& entry : *list) {
    auto id = json_string(entry, "id");
    auto accepted = json_unsigned(entry, "accepted");
    // One bad entry rejects the whole list, so the caller sets the file aside instead of loading
    // it with a gap.
    if (!id || id->empty() || id->size() > kLongestCommandId || !accepted) {
      return std::nullopt;
    }
    ids.emplace_back(std::move(*id), *accepted);
  }
  return ids;
}

}  // namespace

std::deque<SeenId> load_seen_ids(const std::filesystem::path& folder, std::uint64_t now) {
  const auto file = folder / kRemoteSeenFile;
  std::error_code error;
  // A missing file is the normal first start, not a broken one. `symlink_status` doesn't follow
  // links, so a dangling link still counts as present.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
    return {};
  }
  auto text = read_file(file, kLongestFile);
  auto ids = text ? parse_seen_ids(*text) : std::nullopt;
  if (!ids) {
    // Kept for a look, out of the way of the next write.
    std::filesystem::rename(file, folder / fmt::format("remote-seen.broken-{}.json", now), error);
    return {};
  }
  // The first test keeps the unsigned subtraction from wrapping, so an entry dated after `now`
  // stays. At `now` 20000, an id accepted at 9140 is exactly 10860 seconds old and stays; one from
  // 9139 goes.
  std::erase_if(*ids, [now](const SeenId& seen) {
    return seen.second < now && now - seen.second > kSeenIdSeconds;
  });
  // Trimming from the front drops the oldest only once the list is sorted by time.
  std::ranges::stable_sort(*ids, {}, &SeenId::second);
  while (ids->size() > kMostKeptSeenIds) {
    ids->pop_front();
  }
  return std::move(*ids);
}

[[nodiscard]] Result<void> save_seen_ids(const std::filesystem::path& folder,
                                         const std::deque<SeenId>& ids) {
  Json list = Json::array();
  // The newest ids are at the back, so any surplus is skipped at the front.
  const std::size_t skipped = ids.size() > kMostKeptSeenIds ? ids.size() - kMostKeptSeenIds : 0;
  for (auto seen = ids.begin() + static_cast<std::ptrdiff_t>(skipped); seen != ids.end(); ++seen) {
    Json entry = Json::object();
    entry["id"] = seen->first;
    entry["accepted"] = seen->second;
    list.push_back(std::move(entry));
  }
  Json document = Json::object();
  document["seen"] = std::move(list);
  return atomic_write(folder / kRemoteSeenFile, json_text(document), 0600);
}

void add_kept_seen_ids(CheckMemories& memories, const std::filesystem::path& folder,
                       std::uint64_t now) {
  auto memory = memories.lock();
  // Set under the lock and before loading, so the merge is tried once per memory, even if the file
  // turns out unusable.
  if (std::exchange(memory->kept_ids_added, true)) {
    return;
  }
  std::deque<SeenId> kept = load_seen_ids(folder, now);
  // Accepted by an earlier process, so older than anything this one accepted.
  for (auto seen = kept.rbegin(); seen != kept.rend(); ++seen) {
    const bool known = std::ranges::any_of(
        memory->seen_ids, [&](const SeenId& mine) { return mine.first == seen->first; });
    if (!known) {
      // Going from the newest kept id backwards while pushing to the front keeps the oldest first:
      // kept a, b before own c gives a, b, c.
      memory->seen_ids.push_front(*seen);
    }
  }
}

[[nodiscard]] Result<void> keep_seen_ids(CheckMemories& memories,
                                         const std::filesystem::path& folder) {
  // Held until the write ends, so an older list can't overwrite a newer one from another thread;
  // screening waits meanwhile.
  auto memory = memories.lock();
  return save_seen_ids(folder, memory->seen_ids);
}

}  // namespace kelo
