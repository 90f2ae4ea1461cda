#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace kelo {

/// One finished lid-closed session, as kept in `stats.json`.
struct SessionRecord {
  std::uint64_t date = 0;  ///< start, Unix seconds
  /// Minutes from the start to the lid opening, or to Kelo's sleep request when it slept.
  double closed_minutes = 0;
  std::optional<std::uint32_t> start_percent;
  /// Battery when Kelo asked the machine to sleep, else when the lid opened.
  std::optional<std::uint32_t> end_percent;
  /// What kept the machine awake when the lid closed: a hold's reason or an agent's name.
  std::optional<std::string> agent;
  bool slept = false;

  bool operator==(const SessionRecord&) const = default;
};

/// The file form of a record; a non-finite `closed_minutes` is written as `null`.
Json session_record_to_json(const SessionRecord& record);
/// Absent unless `value` is a record as `session_record_to_json` writes it.
std::optional<SessionRecord> session_record_from_json(const Json& value);

/// The history of lid-closed sessions in `stats.json`, oldest first. Engine thread only.
class Stats {
 public:
  /// Sessions shorter than this many minutes are not worth a line in the history.
  static constexpr double kShortestMinutes = 0.5;
  /// The file keeps the newest this many records.
  static constexpr std::size_t kMaxRecords = 400;

  explicit Stats(std::filesystem::path folder) : folder_(std::move(folder)) {}

  /// Reads `stats.json`, keeping every good record: a record that is not one, or that names a
  /// key twice, is left out on its own. A missing file, one that is not JSON, or one whose
  /// `sessions` key is missing, repeated or not a list gives an empty history. A file that
  /// lost anything that way is copied aside before it is next written (see `append`).
  void load();
  /// Adds a finished session when it lasted long enough, drops the oldest beyond the limit
  /// and writes the file (a failed write is ignored; the history stays in memory). Before the
  /// first write over a file that `load` could not take whole, that file's text is copied to
  /// `stats.broken-<now>.json`. Returns whether the record was kept.
  bool append(const SessionRecord& record, std::uint64_t now);

  const std::vector<SessionRecord>& records() const { return records_; }

 private:
  std::filesystem::path folder_;
  std::vector<SessionRecord> records_;
  /// The text of a `stats.json` that `load` could not take whole, until it has been copied.
  std::optional<std::string> broken_text_;
};

/// The line for one record in the tray's "Recent" list at `now`, with day texts in local time:
/// "Today 09:15 · 1 h 20 min closed · used 15%", "Yesterday 23:50 · 12 min closed",
/// "3 days ago · 2 h closed"; a start in the future shows only its "HH:MM".
std::string history_line(const SessionRecord& record, std::uint64_t now);

}  // namespace kelo
