// KDE's power settings files, read for the lid-close action.

#include "fuzz_support.h"
#include "platform/linux/desktop_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a separator line the second part is empty, and its file is then written empty rather
  // than left out.
  const auto parts = kelo::fuzz::split_parts(kelo::fuzz::input_text(data, size), 2);
  const auto folder = kelo::fuzz::scratch_folder() / "kde";
  kelo::fuzz::put_file(folder / "powerdevilrc", parts[0]);
  kelo::fuzz::put_file(folder / "powermanagementprofilesrc", parts[1]);
  // Four reads for each input: both charger states, each with the last argument absent and with
  // "6".
  for (const bool on_charger : {false, true}) {
    (void)kelo::kde_lid_action(folder, on_charger, std::nullopt);
    (void)kelo::kde_lid_action(folder, on_charger, "6");
  }
  return 0;
}
