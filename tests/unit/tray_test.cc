// The tray between the engine's published view and what the tray host is shown, with a
// recorder in place of the status notifier item on the bus.

#include "app/tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "ui/menu_refresh.h"

namespace kelo {
namespace {

using Clock = std::chrono::steady_clock;

/// What the tray showed, in order: "icon", "title", "update", "replace", "active" or "needs
/// attention".
struct Shown {
  std::vector<std::string> calls;
  std::filesystem::path icon_folder;
  std::vector<std::string> icon_names;
  TrayText text;
  std::function<void()> on_replace;

  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

class RecordingItem final : public TrayItem {
 public:
  explicit RecordingItem(Shown& shown) : shown_(shown) {}

  void set_icon(std::string theme_path, std::string name, const RgbaImage& image) override {
    EXPECT_GT(image.width, 0);
    shown_.calls.push_back("icon");
    shown_.icon_folder = theme_path;
    shown_.icon_names.push_back(name);
  }
  void set_text(const TrayText& text) override {
    shown_.calls.push_back("title");
    shown_.text = text;
  }
  void set_status(TrayStatus status) override {
    shown_.calls.push_back(status == TrayStatus::active ? "active" : "needs attention");
  }
  void replace_menu(const MenuModel&) override {
    shown_.calls.push_back("replace");
    if (shown_.on_replace) {
      shown_.on_replace();
    }
  }
  void update_menu(const MenuModel&) override { shown_.calls.push_back("update"); }

 private:
  Shown& shown_;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = EventLoop::create();
    ASSERT_TRUE(made.has_value()) << made.error().message;
    loop = std::move(*made);
    tray = Tray::create(*loop, std::make_unique<RecordingItem>(shown));
  }

  void show(MenuView view) {
    cell.publish(std::move(view));
    tray->refresh(cell);
  }

  testing::TempDir runtime;
  testing::ScopedEnv runtime_variable{"XDG_RUNTIME_DIR", runtime.path().c_str()};
  Shown shown;
  std::unique_ptr<EventLoop> loop;
  MenuViewCell cell;
  std::unique_ptr<Tray> tray;
};

MenuView idle_view() {
  MenuView view;
  view.headline = "Not keeping awake";
  view.detail = "No agent is working";
  return view;
}

TEST_F(TrayTest, ShowsTheFirstViewWholeThenChangesOnlyWhatChanged) {
  EXPECT_EQ(shown.take(), std::vector<std::string>({"icon"}));
  // Nothing is published yet: the start-up menu stays.
  tray->refresh(cell);
  EXPECT_EQ(shown.take(), std::vector<std::string>());

  MenuView view = idle_view();
  show(view);
  // The icon was already drawn sleeping.
  EXPECT_EQ(shown.take(), std::vector<std::string>({"replace", "title"}));

  view.detail = "claude is working";
  view.icon_state = TrayIconState::keeping_awake;
  show(view);
  EXPECT_EQ(shown.take(), std::vector<std::string>({"update", "icon", "title"}));

  // A new line changes the menu's structure; with the menu not open it is rebuilt at once.
  view.warning = "The battery is below the floor";
  show(view);
  EXPECT_EQ(shown.take(), std::vector<std::string>({"replace", "title"}));
}

TEST_F(TrayTest, TheItemNeedsAttentionWhileTheViewSaysSoAndIsActiveAgainAfter) {
  MenuView view = idle_view();
  show(view);
  EXPECT_EQ(shown.text.tooltip_title, "Not keeping awake");
  shown.take();

  view.needs_attention = true;
  view.detail = "Battery at 15%, below your 15% limit";
  show(view);
  EXPECT_EQ(shown.take(), std::vector<std::string>({"update", "title", "needs attention"}));
  EXPECT_EQ(shown.text.tooltip_text, "Battery at 15%, below your 15% limit");
  // Said once, not on every refresh.
  view.detail = "Battery at 14%, below your 15% limit";
  show(view);
  EXPECT_EQ(shown.take(), std::vector<std::string>({"update", "title"}));

  view.needs_attention = false;
  show(view);
  EXPECT_EQ(shown.take(), std::vector<std::string>({"update", "title", "active"}));
}

TEST_F(TrayTest, AStructuralChangeWhileTheMenuIsOpenWaitsForTheHoldToEnd) {
  MenuView view = idle_view();
  show(view);
  shown.take();
  // Opened long enough ago that the hold ends in a moment.
  tray->menu_opened(Clock::now() - kMenuHoldTime + std::chrono::milliseconds(50));
  view.warning = "The battery is below the floor";
  show(view);
  EXPECT_EQ(shown.take(), std::vector<std::string>({"update", "title"}));

  shown.on_replace = [this] { loop->quit(); };
  auto deadline = loop->wake_at(Clock::now() + std::chrono::seconds(10), [this] {
    ADD_FAILURE() << "the held rebuild never came";
    loop->quit();
  });
  ASSERT_TRUE(deadline.has_value());
  ASSERT_TRUE(loop->run().has_value());
  EXPECT_EQ(shown.take(), std::vector<std::string>({"replace", "title"}));
}

TEST_F(TrayTest, ClosingTheMenuShowsTheHeldStructureAtOnce) {
  MenuView view = idle_view();
  show(view);
  shown.take();
  tray->menu_opened(Clock::now());
  // Nothing held: a close changes nothing.
  tray->menu_closed();
  EXPECT_EQ(shown.take(), std::vector<std::string>());

  tray->menu_opened(Clock::now());
  view.warning = "The battery is below the floor";
  show(view);
  EXPECT_EQ(shown.take(), std::vector<std::string>({"update", "title"}));
  tray->menu_closed();
  EXPECT_EQ(shown.take(), std::vector<std::string>({"replace", "title"}));

  // Closed, the menu takes the next change at once, and the timer of the hold is gone.
  view.warning.reset();
  show(view);
  EXPECT_EQ(shown.take(), std::vector<std::string>({"replace", "title"}));
}

TEST_F(TrayTest, KeepsOneIconFileInItsOwnRuntimeFolderAndRemovesItAtTheEnd) {
  const std::filesystem::path folder = runtime / "kelo";
  ASSERT_EQ(shown.icon_folder, folder);
  ASSERT_EQ(shown.icon_names.size(), 1u);
  const std::filesystem::path first = folder / (shown.icon_names[0] + ".png");
  EXPECT_TRUE(std::filesystem::exists(first));

  MenuView view = idle_view();
  view.icon_state = TrayIconState::cannot_keep_awake;
  show(view);
  ASSERT_EQ(shown.icon_names.size(), 2u);
  // A new name for every image, so hosts that cache by name show the new one.
  EXPECT_NE(shown.icon_names[1], shown.icon_names[0]);
  EXPECT_TRUE(std::filesystem::exists(folder / (shown.icon_names[1] + ".png")));
  EXPECT_FALSE(std::filesystem::exists(first));

  tray.reset();
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(TrayTest, WithoutAConnectionThereIsNoTrayAndNoIconFileLeft) {
  tray.reset();
  ::testing::internal::CaptureStderr();
  std::vector<TrayPresence> told;
  const auto none =
      Tray::create(*loop, dbus::Bus(),
                   {[](std::string) {}, [] {}, [] {},
                    [&told](TrayPresence presence) { told.push_back(std::move(presence)); }});
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(said.find("kelo-app: no tray icon: "), std::string::npos) << said;
  // The status report hears it too.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].shown);
  EXPECT_TRUE(told[0].problem.starts_with("no tray icon: ")) << told[0].problem;
  EXPECT_TRUE(std::filesystem::is_empty(runtime / "kelo"));
}

}  // namespace
}  // namespace kelo
