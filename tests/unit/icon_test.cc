#include "ui/icon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>

#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

using Pixel = std::array<int, 4>;

Pixel pixel(const RgbaImage& image, int column, int row) {
  const auto* p = &image.pixels[(static_cast<std::size_t>(row) * image.width + column) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr Pixel kTransparent{0, 0, 0, 0};

// Pixels whose every sample falls inside one shape: the lid well inside the hinge's reach, the
// lid's rim (between 0.65 and 0.74 from the hinge), the middle of the base, and a corner.
constexpr int kLidColumn = 16, kLidRow = 15;
constexpr int kRimColumn = 26, kRimRow = 14;
constexpr int kBaseColumn = 16, kBaseRow = 22;

TEST(TrayIcon, EachStatePaintsItsColourAndLid) {
  struct Case {
    TrayIconState state;
    Pixel lid;
    Pixel rim;
    Pixel base;
  };
  const Case cases[] = {
      // Grey; the whole lid at 0.4.
      {TrayIconState::sleeping, {142, 142, 147, 102}, {142, 142, 147, 102}, {142, 142, 147, 255}},
      // Amber; the whole lid at 0.55.
      {TrayIconState::keeping_awake, {242, 161, 44, 140}, {242, 161, 44, 140}, {242, 161, 44, 255}},
      // Amber; only the lid's rim, at 0.9.
      {TrayIconState::cannot_keep_awake, kTransparent, {242, 161, 44, 230}, {242, 161, 44, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    const RgbaImage icon = draw_tray_icon(c.state);
    ASSERT_EQ(icon.width, 32);
    ASSERT_EQ(icon.height, 32);
    ASSERT_EQ(icon.pixels.size(), 32u * 32 * 4);
    EXPECT_EQ(pixel(icon, kLidColumn, kLidRow), c.lid);
    EXPECT_EQ(pixel(icon, kRimColumn, kRimRow), c.rim);
    EXPECT_EQ(pixel(icon, kBaseColumn, kBaseRow), c.base);
    EXPECT_EQ(pixel(icon, 0, 0), kTransparent);
    EXPECT_EQ(pixel(icon, 31, 31), kTransparent);
    // Below the hinge line and above the base: nothing.
    EXPECT_EQ(pixel(icon, 16, 27), kTransparent);
  }
  EXPECT_NE(draw_tray_icon(TrayIconState::sleeping), draw_tray_icon(TrayIconState::keeping_awake));
}

TEST(TrayIcon, EdgePixelsKeepTheirColourAndOnlyLoseOpacity) {
  // The base's left end: partly covered pixels must not be darkened towards black by the
  // transparent samples around them.
  const RgbaImage icon = draw_tray_icon(TrayIconState::keeping_awake);
  int partial = 0;
  for (int row = 20; row < 26; ++row) {
    for (int column = 2; column < 6; ++column) {
      const Pixel p = pixel(icon, column, row);
      if (p[3] > 0 && p[3] < 255) {
        ++partial;
        EXPECT_EQ((Pixel{p[0], p[1], p[2], 0}), (Pixel{242, 161, 44, 0})) << column << "," << row;
      }
    }
  }
  EXPECT_GT(partial, 0);
}

TEST(NotificationIcon, WhiteLaptopOnAnAmberRoundedSquare) {
  const RgbaImage icon = draw_notification_icon();
  ASSERT_EQ(icon.width, 128);
  ASSERT_EQ(icon.height, 128);
  // Outside the rounded corner, and outside the square altogether.
  EXPECT_EQ(pixel(icon, 3, 3), kTransparent);
  EXPECT_EQ(pixel(icon, 127, 64), kTransparent);
  // The background beside the logo.
  EXPECT_EQ(pixel(icon, 12, 64), (Pixel{242, 161, 44, 255}));
  // The lid: white at 0.55 over amber.
  EXPECT_EQ(pixel(icon, 64, 63), (Pixel{249, 213, 160, 255}));
  // The base: white.
  EXPECT_EQ(pixel(icon, 64, 80), (Pixel{255, 255, 255, 255}));
}

TEST(NotificationIconFile, IsWrittenOnlyWhenMissing) {
  testing::TempDir dir;
  auto path = ensure_notification_icon(dir.path());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir / "icon.png");
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(read_file(*path), encode_png(draw_notification_icon()));

  // A picture of the user's own stays.
  ASSERT_TRUE(atomic_write(*path, "my own icon"));
  ASSERT_TRUE(ensure_notification_icon(dir.path()));
  EXPECT_EQ(read_file(*path), "my own icon");

  std::filesystem::remove(*path);
  ASSERT_TRUE(ensure_notification_icon(dir.path()));
  EXPECT_EQ(read_file(*path), encode_png(draw_notification_icon()));
}

TEST(NotificationIconFile, FailedWriteIsReported) {
  testing::TempDir dir;
  // A file where the folder should be: nothing can be created inside it, not even by root.
  ASSERT_TRUE(atomic_write(dir / "kelo", "not a folder"));
  auto path = ensure_notification_icon(dir / "kelo");
  EXPECT_FALSE(path);
}

}  // namespace
}  // namespace kelo
