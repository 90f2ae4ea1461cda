/*
 * Writes the two journal files through the free functions of the same names and passes each
 * outcome to `note`, which decides whether the person hears of a failure. `failure_told` in the
 * shared journal carries that decision from one write to the next.
 */
#include "engine/journal_writer.h"

#include <fmt/core.h>

#include <string>

namespace kelo {

bool JournalWriter::save_restore() {
  auto saved = kelo::save_restore(folder_, journal_.restore);
  note(saved, !journal_.restore.is_default());
  return saved.has_value();
}

bool JournalWriter::save_touched() {
  auto saved = kelo::save_touched(folder_, journal_.touched);
  note(saved, !journal_.touched.empty());
  return saved.has_value();
}

// Leaves `journal_.restore` as it is: a later `save_restore` writes the old record again unless
// the caller has updated it.
[[nodiscard]] Result<void> JournalWriter::write_ahead(const Restore& record) {
  auto saved = kelo::save_restore(folder_, record);
  note(saved, !record.is_default());
  return saved;
}

void JournalWriter::note(const Result<void>& written, bool wrote_file) {
  if (written) {
    if (wrote_file) {
      journal_.failure_told = false;
    }
    return;
  }
  // Three failures in a row queue one notice.
  if (journal_.failure_told) {
    return;
  }
  journal_.failure_told = true;
  notices_.push_back(Notice{
      std::string(kFailureTitle),
      fmt::format("Kelo can't write to its folder {} ({}). Until it can, it leaves the screen, "
                  "the power profile and your apps as they are. Make room or make the folder "
                  "writable; Kelo tries again by itself.",
                  folder_.string(), written.error().message)});
}

}  // namespace kelo
