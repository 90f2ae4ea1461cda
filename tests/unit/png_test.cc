/*
 * Checks the PNG encoder by taking its output apart again with a small decoder written here.
 * read_chunks splits the file, inflate_stored unpacks the image data, and the test strips the
 * filter bytes and compares the pixels with the input. The decoder handles only uncompressed
 * deflate blocks, so an encoder that really compressed would fail here. It also relies on the
 * crc32 and adler32 under test, which is why a separate test pins both to known values.
 */
#include "ui/png.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelo {
namespace {

// The span borrows the text, which must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each byte passes through unsigned char because a plain char may be signed: 0x89 would otherwise
// widen to 0xFFFFFF89 and spoil the upper bytes. The caller ensures that four bytes are available.
std::uint32_t u32_be(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// Deflate stores block lengths low byte first, unlike the big-endian PNG fields: 4128 is 0x1020
// and appears as 20 10.
std::uint16_t u16_le(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

struct Chunk {
  std::string type;
  std::string data;
};

/// Splits a PNG file into its chunks, checking the signature and every CRC on the way.
std::vector<Chunk> read_chunks(std::string_view png) {
  std::vector<Chunk> chunks;
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  std::size_t at = 8;
  // Twelve bytes is the smallest chunk: length, type and CRC of four bytes each, with no data.
  while (at + 12 <= png.size()) {
    const std::uint32_t length = u32_be(png, at);
    // The CRC covers type and data but not the length field.
    std::string_view typed = png.substr(at + 4, 4 + length);
    EXPECT_EQ(u32_be(png, at + 8 + length), crc32(bytes_of(typed))) << typed.substr(0, 4);
    chunks.push_back({std::string(typed.substr(0, 4)), std::string(typed.substr(4))});
    at += 12 + length;
  }
  // A tail too short for another chunk ends the loop and is caught here.
  EXPECT_EQ(at, png.size());
  return chunks;
}

/// The data of a zlib stream made of stored blocks, checking the header, the block lengths and
/// the Adler-32; records the block sizes.
std::string inflate_stored(std::string_view stream, std::vector<std::size_t>& blocks) {
  EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>(stream[1]), 0x01);
  std::string data;
  std::size_t at = 2;
  bool final = false;
  while (!final && at < stream.size()) {
    const auto header = static_cast<unsigned char>(stream[at]);
    final = (header & 1) != 0;
    EXPECT_EQ(header >> 1, 0) << "not a stored block";
    const std::uint16_t length = u16_le(stream, at + 1);
    // The complement is computed as an int, so it is cut back to 16 bits before comparing: 5 must
    // pair with 0xFFFA.
    EXPECT_EQ(static_cast<std::uint16_t>(~length), u16_le(stream, at + 3));
    data.append(stream.substr(at + 5, length));
    blocks.push_back(length);
    // Five bytes precede the data: the block header, the length and its complement.
    at += 5 + length;
  }
  EXPECT_TRUE(final);
  EXPECT_EQ(at + 4, stream.size());
  EXPECT_EQ(u32_be(stream, at), adler32(bytes_of(data)));
  return data;
}

TEST(Checksums, MatchTheirReferenceValues) {
  EXPECT_EQ(crc32(bytes_of("")), 0u);
  EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(bytes_of("IEND")), 0xAE426082u);
  EXPECT_EQ(adler32(bytes_of("")), 1u);
  EXPECT_EQ(adler32(bytes_of("Wikipedia")), 0x11E60398u);
  // Long runs of 0xFF overflow 32-bit sums unless they are reduced in time.
  const std::vector<std::uint8_t> ones(100000, 0xFF);
  // The low half can be checked by hand: 1 + 100000 * 255 is 25500001, which leaves 12332, or
  // 0x302C, modulo 65521.
  EXPECT_EQ(adler32(ones), 0x149A302Cu);
}

TEST(EncodePng, WritesHeaderRowsAndStoredBlocksThatDecodeToTheImage) {
  struct Case {
    const char* name;
    int width;
    int height;
    std::vector<std::size_t> blocks;
  };
  const Case cases[] = {
      {"one pixel", 1, 1, {5}},
      {"tray icon", 32, 32, {32 * 129}},
      // 128 rows of 513 bytes do not fit one block: 65535 + 129.
      {"notification icon", 128, 128, {65535, 129}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage image{c.width, c.height, {}};
    for (int i = 0; i < c.width * c.height * 4; ++i) {
      // Neighbouring channels differ, so swapped channels would show: the first pixel is 3, 10,
      // 17, 24.
      image.pixels.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    }
    const std::string png = encode_png(image);
    const auto chunks = read_chunks(png);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    EXPECT_EQ(chunks[2].data, "");

    const std::string& header = chunks[0].data;
    ASSERT_EQ(header.size(), 13u);
    EXPECT_EQ(u32_be(header, 0), static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(u32_be(header, 4), static_cast<std::uint32_t>(c.height));
    // Bit depth 8, colour type 6 for RGBA, then default compression, filtering and no interlacing.
    // The explicit size keeps the zero bytes in the string.
    EXPECT_EQ(header.substr(8), std::string("\x08\x06\x00\x00\x00", 5));

    std::vector<std::size_t> blocks;
    const std::string raw = inflate_stored(chunks[1].data, blocks);
    EXPECT_EQ(blocks, c.blocks);
    // Each row carries one filter byte before its pixels, so 32 pixels take 129 bytes.
    const std::size_t row = static_cast<std::size_t>(c.width) * 4 + 1;
    // Stops the test on a wrong size, because the loop below indexes whole rows.
    ASSERT_EQ(raw.size(), row * static_cast<std::size_t>(c.height));
    std::vector<std::uint8_t> pixels;
    for (int r = 0; r < c.height; ++r) {
      EXPECT_EQ(raw[r * row], 0) << "filter byte of row " << r;
      pixels.insert(pixels.end(), raw.begin() + r * row + 1, raw.begin() + (r + 1) * row);
    }
    EXPECT_EQ(pixels, image.pixels);
  }
}

}  // namespace
}  // namespace kelo
