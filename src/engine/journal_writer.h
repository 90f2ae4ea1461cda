#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/notice.h"
#include "engine/journal.h"
#include "util/result.h"

namespace kelo {

/// The change journal as the engine last wrote it.
struct ChangeJournal {
  std::vector<Touched> touched;
  Restore restore;
  /// Lid-closed changes not made because their journal record could not be written first;
  /// tried again on every tick while the lid stays shut and Kelo keeps the machine awake.
  bool screen_off_owed = false;
  bool power_saver_owed = false;
  /// The person was told that the journal can't be written; told again only after a journal
  /// file was written since.
  bool failure_told = false;
};

/// Writes a `ChangeJournal` to the Kelo folder and tells the person when it can't: the first
/// failure after a journal file was last written queues one notice naming the folder and the
/// reason. Lends the journal and the notice queue from their owner.
class JournalWriter {
 public:
  static constexpr std::string_view kFailureTitle = "Kelo can't record its changes";

  JournalWriter(std::filesystem::path folder, ChangeJournal& journal, std::vector<Notice>& notices)
      : folder_(std::move(folder)), journal_(journal), notices_(notices) {}

  /// Writes `restore.json` from the journal's record; returns whether it worked.
  bool save_restore();
  /// Writes `touched.json` from the journal's list; returns whether it worked.
  bool save_touched();
  /// Writes `record` as the restore journal ahead of the change it records.
  [[nodiscard]] Result<void> write_ahead(const Restore& record);
  /// Follows a journal write, also one made elsewhere (the app rules write `touched.json`
  /// themselves). `wrote_file` is false for a removal, which works on a full disk too and so
  /// shows nothing.
  void note(const Result<void>& written, bool wrote_file);

 private:
  std::filesystem::path folder_;
  ChangeJournal& journal_;
  std::vector<Notice>& notices_;
};

}  // namespace kelo
