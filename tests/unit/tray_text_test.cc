#include "ui/tray_text.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(TrayText, MnemonicTextKeepsEveryUnderscoreVisible) {
  struct Case {
    const char* label;
    const char* expected;
  };
  const Case cases[] = {
      {"Quit Kelo", "Quit Kelo"},
      {"my_app", "my__app"},
      {"_lead and trail_", "__lead and trail__"},
      {"a__b", "a____b"},
      {"Claude Code in café_x · 12%", "Claude Code in café__x · 12%"},
      {"", ""},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(mnemonic_text(row.label), row.expected) << "label: " << row.label;
  }
}

// LXQt shows only the tooltip's title, Xfce the title and the text below it: the title is
// the headline, so that the status shows on both, and the detail is not said twice.
TEST(TrayText, TheTooltipTitleIsTheHeadlineAndItsTextTheDetail) {
  MenuView view;
  view.headline = "Close the lid: it keeps working";
  view.detail = "Claude Code is working";
  EXPECT_EQ(tray_text(view), (TrayText{
                                 .title = "Kelo · Close the lid: it keeps working · Claude Code "
                                          "is working",
                                 .tooltip_title = "Close the lid: it keeps working",
                                 .tooltip_text = "Claude Code is working",
                             }));
}

}  // namespace
}  // namespace kelo
