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

TEST(TrayText, TitleCarriesHeadlineAndDetail) {
  MenuView view;
  view.headline = "Keeping awake";
  view.detail = "Claude Code is working";
  EXPECT_EQ(tray_title(view), "Kelo · Keeping awake · Claude Code is working");
}

}  // namespace
}  // namespace kelo
