/*
 * Keeps the history of lid-closed sessions in memory and in a JSON file, and words single records
 * for display. `load` parses the file record by record and remembers the raw text if anything had
 * to be left out. `append` adds a record, trims the history, saves that remembered text under
 * another name and then rewrites the whole file. `load` has to run before the first `append`, or
 * the rewrite would replace the stored history with the new record alone.
 */
#include "engine/sessions.h"

#include <fmt/core.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <set>
#include <string_view>

#include "core/kelo_folder.h"
#include "util/files.h"
#include "util/time_text.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

Json optional_json(const std::optional<std::uint32_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

/// A percent field: `null` is absent; anything else must be a whole number that fits.
bool read_percent(const Json& value, std::optional<std::uint32_t>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  // Refuses -1, 50.5 and "50" by type, and 4294967296 because the cast below would cut it to 0.
  // Values above 100 are not refused.
  if (!value.is_number_unsigned() ||
      value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  out = static_cast<std::uint32_t>(value.get<std::uint64_t>());
  return true;
}

/// The local calendar day of a Unix time, as a count of days, so that days can be subtracted
/// across month and year ends.
std::optional<std::int64_t> local_day(std::uint64_t unix_seconds) {
  auto seconds = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) {
    return std::nullopt;
  }
  // `tm_year` counts from 1900 and `tm_mon` from 0. Counted in days, 1 March 2024 minus 29
  // February 2024 is 1.
  const std::chrono::year_month_day date{
      std::chrono::year(local.tm_year + 1900),
      std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
      std::chrono::day(static_cast<unsigned>(local.tm_mday))};
  return std::chrono::sys_days(date).time_since_epoch().count();
}

std::string day_text(std::uint64_t start, std::uint64_t now) {
  if (start > now) {
    return clock_text(start);
  }
  const auto start_day = local_day(start);
  const auto today = local_day(now);
  if (!start_day || !today) {
    return clock_text(start);
  }
  // Calendar days, not spans of 24 hours: a session begun at 23:50 and viewed at 00:10 is already
  // "Yesterday".
  const auto days = *today - *start_day;
  if (days <= 0) {
    return fmt::format("Today {}", clock_text(start));
  }
  if (days == 1) {
    return fmt::format("Yesterday {}", clock_text(start));
  }
  return fmt::format("{} days ago", days);
}

}  // namespace

Json session_record_to_json(const SessionRecord& record) {
  Json object = Json::object();
  object["date"] = record.date;
  // JSON has no NaN or infinity. `session_record_from_json` reads the `null` back as NaN, so an
  // infinite length doesn't survive the round trip as such.
  object["closed_minutes"] =
      std::isfinite(record.closed_minutes) ? Json(record.closed_minutes) : Json(nullptr);
  object["start_percent"] = optional_json(record.start_percent);
  object["end_percent"] = optional_json(record.end_percent);
  object["agent"] = record.agent ? Json(*record.agent) : Json(nullptr);
  object["slept"] = record.slept;
  return object;
}

std::optional<SessionRecord> session_record_from_json(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  static constexpr const char* kKeys[] = {"date",        "closed_minutes", "start_percent",
                                          "end_percent", "agent",          "slept"};
  // Checked up front so that the lookups by key below never meet a missing one. A key that holds
  // `null` passes here; whether `null` is allowed is decided per field.
  for (const char* key : kKeys) {
    if (!value.contains(key)) {
      return std::nullopt;
    }
  }
  SessionRecord record;
  const Json& date = value["date"];
  if (!date.is_number_unsigned()) {
    return std::nullopt;
  }
  record.date = date.get<std::uint64_t>();
  const Json& minutes = value["closed_minutes"];
  if (minutes.is_null()) {
    record.closed_minutes = std::numeric_limits<double>::quiet_NaN();
  } else if (minutes.is_number()) {
    record.closed_minutes = minutes.get<double>();
  } else {
    return std::nullopt;
  }
  if (!read_percent(value["start_percent"], record.start_percent) ||
      !read_percent(value["end_percent"], record.end_percent)) {
    return std::nullopt;
  }
  const Json& agent = value["agent"];
  if (agent.is_string()) {
    record.agent = agent.get<std::string>();
  } else if (!agent.is_null()) {
    return std::nullopt;
  }
  const Json& slept = value["slept"];
  if (!slept.is_boolean()) {
    return std::nullopt;
  }
  record.slept = slept.get<bool>();
  return record;
}

namespace {

/// The records of a `stats.json` text, and whether anything in it had to be left out.
struct ReadRecords {
  std::vector<SessionRecord> records;
  bool whole = true;
};

ReadRecords read_records(std::string_view text) {
  ReadRecords read;
  // The callback runs for repeated keys while parsing; depth 0 is the outermost object, where a
  // repeated key other than `sessions` does no harm.
  const auto document = parse_json(text, [&](std::size_t depth, std::string_view key) {
    if (depth > 0) {
      // A record that names a key twice could mean either value: it alone is dropped.
      read.whole = false;
      return RepeatedKey::drop_object;
    }
    // A `sessions` key given twice could mean either list; neither is trusted.
    return key == "sessions" ? RepeatedKey::refuse_document : RepeatedKey::keep;
  });
  if (!document || !document->is_object()) {
    read.whole = false;
    return read;
  }
  const auto sessions = document->find("sessions");
  if (sessions == document->end() || !sessions->is_array()) {
    read.whole = false;
    return read;
  }
  read.records.reserve(sessions->size());
  for (const Json& value : *sessions) {
    if (auto record = session_record_from_json(value)) {
      read.records.push_back(std::move(*record));
    } else {
      read.whole = false;
    }
  }
  return read;
}

}  // namespace

void Stats::load() {
  // Both are cleared before reading, so a missing file leaves an empty history and no text to copy
  // aside.
  records_.clear();
  broken_text_.reset();
  auto text = read_file(folder_ / kStatsFile);
  if (!text) {
    return;
  }
  ReadRecords read = read_records(*text);
  // The oldest come first, so the surplus is cut from the front: of 403 records the first 3 go.
  // This trimming doesn't count as damage, and no copy is made for it.
  if (read.records.size() > kMaxRecords) {
    read.records.erase(read.records.begin(), read.records.end() - kMaxRecords);
  }
  records_ = std::move(read.records);
  if (!read.whole) {
    broken_text_ = std::move(*text);
  }
}

bool Stats::append(const SessionRecord& record, std::uint64_t now) {
  // NaN fails this comparison too: a session of unknown length is not recorded.
  if (!(record.closed_minutes >= kShortestMinutes)) {
    return false;
  }
  records_.push_back(record);
  if (records_.size() > kMaxRecords) {
    records_.erase(records_.begin(), records_.end() - kMaxRecords);
  }
  // What the rewrite drops of a damaged file is kept beside it, as for config.json.
  if (broken_text_ &&
      atomic_write(folder_ / fmt::format("stats.broken-{}.json", now), *broken_text_)) {
    // Forgotten only once the copy is written; after a failed copy the text stays in memory and
    // the next `append` tries again.
    broken_text_.reset();
  }
  Json sessions = Json::array();
  for (const auto& kept : records_) {
    sessions.push_back(session_record_to_json(kept));
  }
  Json document = Json::object();
  document["sessions"] = std::move(sessions);
  (void)write_json_file(folder_ / kStatsFile, document);
  return true;
}

std::string history_line(const SessionRecord& record, std::uint64_t now) {
  std::string line = fmt::format("{} · {} closed", day_text(record.date, now),
                                 duration_text(record.closed_minutes));
  // The percentages are unsigned, so a battery that gained charge must be kept from the
  // subtraction. 80 to 65 gives "used 15%", while 50 to 60 adds nothing.
  if (record.start_percent && record.end_percent && *record.start_percent >= *record.end_percent) {
    line += fmt::format(" · used {}%", *record.start_percent - *record.end_percent);
  }
  return line;
}

}  // namespace kelo
