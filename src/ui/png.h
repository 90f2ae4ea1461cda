#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelo {

/// An image of 8-bit RGBA pixels, rows top to bottom, four bytes per pixel.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  ///< width * height * 4 bytes

  bool operator==(const RgbaImage&) const = default;
};

/// CRC-32 as PNG chunks carry it (ISO 3309 polynomial, reflected, inverted in and out).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

/// Adler-32 as a zlib stream carries it.
std::uint32_t adler32(std::span<const std::uint8_t> bytes);

/// The PNG file of `image`: colour type 6, no interlace, every row with filter 0, and the rows
/// in one zlib stream of stored (uncompressed) deflate blocks. Small icons gain nothing from
/// compression, and this keeps the encoder free of a compression library.
std::string encode_png(const RgbaImage& image);

}  // namespace kelo
