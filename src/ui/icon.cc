#include "ui/icon.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "core/kelo_folder.h"
#include "util/files.h"

namespace kelo {

namespace {

struct Colour {
  double r = 0;
  double g = 0;
  double b = 0;
};

constexpr Colour kGrey{142, 142, 147};
constexpr Colour kAmber{242, 161, 44};
constexpr Colour kWhite{255, 255, 255};

// The laptop's shapes, in units of the image width (x right, y down). The base is a bar from
// 0.1 to 0.9 with round ends; the lid is a sector hinged at the base's left end.
constexpr double kBaseY = 0.71222;
constexpr double kBaseLeft = 0.155;
constexpr double kBaseRight = 0.845;
constexpr double kBaseRadius = 0.055;
constexpr double kHingeX = 0.155;
constexpr double kHingeY = 0.65722;
constexpr double kLidRadius = 0.74;
constexpr double kLidAngle = 0.61087;  // 35 degrees
constexpr double kLidRimInner = 0.65;

// The notification icon's background: every point within 0.2 of the square 0.24..0.76.
constexpr double kSquareLow = 0.24;
constexpr double kSquareHigh = 0.76;
constexpr double kCornerRadius = 0.2;
constexpr double kLogoScale = 0.62;
// How strongly the white lid shows over the amber square.
constexpr double kLidOpacity = 0.55;

constexpr int kSamplesPerAxis = 4;

/// One sample point: a straight (not premultiplied) colour and its opacity.
struct Sample {
  Colour colour;
  double opacity = 0;

  /// Paints `top` at `top_opacity` over what the sample holds ("over" compositing).
  void paint(Colour top, double top_opacity) {
    const double below = opacity * (1 - top_opacity);
    const double result = top_opacity + below;
    if (result <= 0) {
      return;
    }
    colour.r = (top.r * top_opacity + colour.r * below) / result;
    colour.g = (top.g * top_opacity + colour.g * below) / result;
    colour.b = (top.b * top_opacity + colour.b * below) / result;
    opacity = result;
  }
};

bool in_base(double x, double y) {
  const double nearest_x = std::clamp(x, kBaseLeft, kBaseRight);
  return std::hypot(x - nearest_x, y - kBaseY) <= kBaseRadius;
}

/// Distance from the hinge when (x, y) lies in the lid's sector; negative when it does not.
double lid_distance(double x, double y) {
  const double dx = x - kHingeX;
  const double up = kHingeY - y;
  if (up < 0) {
    return -1;
  }
  const double distance = std::hypot(dx, up);
  if (distance > kLidRadius || std::atan2(up, dx) > kLidAngle) {
    return -1;
  }
  return distance;
}

bool in_lid(double x, double y) {
  return lid_distance(x, y) >= 0;
}

bool in_lid_rim(double x, double y) {
  return lid_distance(x, y) > kLidRimInner;
}

bool in_rounded_square(double x, double y) {
  const double dx = x - std::clamp(x, kSquareLow, kSquareHigh);
  const double dy = y - std::clamp(y, kSquareLow, kSquareHigh);
  return std::hypot(dx, dy) <= kCornerRadius;
}

/// "#rrggbb".
std::string hex_colour(Colour colour) {
  return fmt::format("#{:02x}{:02x}{:02x}", static_cast<unsigned>(colour.r),
                     static_cast<unsigned>(colour.g), static_cast<unsigned>(colour.b));
}

std::uint8_t channel(double value) {
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
}

/// Draws a `size` by `size` image, each pixel the mean of 4 by 4 samples that `shade` paints
/// starting from transparent. The colour is weighted by opacity, so transparent samples do not
/// darken the edges.
template <typename Shade>
RgbaImage render(int size, Shade shade) {
  RgbaImage image{size, size,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(size) *
                                            static_cast<std::size_t>(size) * 4)};
  constexpr double kCount = kSamplesPerAxis * kSamplesPerAxis;
  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      Colour weighted;
      double opacity_sum = 0;
      for (int j = 0; j < kSamplesPerAxis; ++j) {
        for (int i = 0; i < kSamplesPerAxis; ++i) {
          const double x = (column + (i + 0.5) / kSamplesPerAxis) / size;
          const double y = (row + (j + 0.5) / kSamplesPerAxis) / size;
          Sample sample;
          shade(x, y, sample);
          weighted.r += sample.colour.r * sample.opacity;
          weighted.g += sample.colour.g * sample.opacity;
          weighted.b += sample.colour.b * sample.opacity;
          opacity_sum += sample.opacity;
        }
      }
      auto* pixel = &image.pixels[(static_cast<std::size_t>(row) * static_cast<std::size_t>(size) +
                                   static_cast<std::size_t>(column)) *
                                  4];
      if (opacity_sum > 0) {
        pixel[0] = channel(weighted.r / opacity_sum);
        pixel[1] = channel(weighted.g / opacity_sum);
        pixel[2] = channel(weighted.b / opacity_sum);
      }
      pixel[3] = channel(opacity_sum / kCount * 255);
    }
  }
  return image;
}

}  // namespace

RgbaImage draw_tray_icon(TrayIconState state) {
  const Colour colour = state == TrayIconState::sleeping ? kGrey : kAmber;
  return render(kTrayIconSize, [&](double x, double y, Sample& sample) {
    switch (state) {
      case TrayIconState::sleeping:
        if (in_lid(x, y)) {
          sample.paint(colour, 0.4);
        }
        break;
      case TrayIconState::keeping_awake:
        if (in_lid(x, y)) {
          sample.paint(colour, 0.55);
        }
        break;
      case TrayIconState::cannot_keep_awake:
        if (in_lid_rim(x, y)) {
          sample.paint(colour, 0.9);
        }
        break;
    }
    if (in_base(x, y)) {
      sample.paint(colour, 1);
    }
  });
}

RgbaImage draw_app_icon(int size) {
  return render(size, [](double x, double y, Sample& sample) {
    if (!in_rounded_square(x, y)) {
      return;
    }
    sample.paint(kAmber, 1);
    const double logo_x = (x - 0.5) / kLogoScale + 0.5;
    const double logo_y = (y - 0.5) / kLogoScale + 0.5;
    if (in_lid(logo_x, logo_y)) {
      sample.paint(kWhite, kLidOpacity);
    }
    if (in_base(logo_x, logo_y)) {
      sample.paint(kWhite, 1);
    }
  });
}

std::string app_icon_svg() {
  // The shapes above, in units of the image width, scaled to the view box. The laptop is drawn
  // in its own units and placed by the same scale about the centre as the raster icon.
  constexpr double kView = 128;
  const double lid_end_x = kHingeX + kLidRadius * std::cos(kLidAngle);
  const double lid_end_y = kHingeY - kLidRadius * std::sin(kLidAngle);
  const double logo_offset = kView * (0.5 - 0.5 * kLogoScale);
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\">\n"
      "  <rect x=\"{1:.4f}\" y=\"{1:.4f}\" width=\"{2:.4f}\" height=\"{2:.4f}\" rx=\"{3:.4f}\" "
      "fill=\"{4}\"/>\n"
      "  <g transform=\"translate({5:.4f} {5:.4f}) scale({6:.4f})\" fill=\"{7}\">\n"
      "    <path d=\"M {8:.4f} {9:.4f} L {10:.4f} {9:.4f} A {11:.4f} {11:.4f} 0 0 0 {12:.4f} "
      "{13:.4f} "
      "Z\" fill-opacity=\"{14}\"/>\n"
      "    <rect x=\"{15:.4f}\" y=\"{16:.4f}\" width=\"{17:.4f}\" height=\"{18:.4f}\" "
      "rx=\"{19:.4f}\"/>\n"
      "  </g>\n"
      "</svg>\n",
      kView, kView * (kSquareLow - kCornerRadius),
      kView * (kSquareHigh - kSquareLow + 2 * kCornerRadius), kView * kCornerRadius,
      hex_colour(kAmber), logo_offset, kLogoScale, hex_colour(kWhite), kView * kHingeX,
      kView * kHingeY, kView * (kHingeX + kLidRadius), kView * kLidRadius, kView * lid_end_x,
      kView * lid_end_y, kLidOpacity, kView * (kBaseLeft - kBaseRadius),
      kView * (kBaseY - kBaseRadius), kView * (kBaseRight - kBaseLeft + 2 * kBaseRadius),
      kView * 2 * kBaseRadius, kView * kBaseRadius);
}

RgbaImage draw_notification_icon() {
  return draw_app_icon(kNotificationIconSize);
}

std::filesystem::path notification_icon_path(const std::filesystem::path& folder) {
  std::error_code ignored;
  auto absolute = std::filesystem::absolute(folder, ignored);
  return (absolute.empty() ? folder : absolute) / kIconFile;
}

[[nodiscard]] Result<std::filesystem::path> ensure_notification_icon(
    const std::filesystem::path& folder) {
  auto path = notification_icon_path(folder);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    return path;
  }
  // The atomic write: a notification racing a half-written icon would otherwise show a broken
  // picture, and a truncated file would never be noticed as missing again.
  if (auto written = atomic_write(path, encode_png(draw_notification_icon())); !written) {
    return fail(written.error());
  }
  return path;
}

}  // namespace kelo
