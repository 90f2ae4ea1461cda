/*
 * Checks the cryptography behind phone messages from the bottom up: SHA-256, AES-256-GCM and
 * base64url against fixed vectors, then the phone key, the topic names derived from it and the
 * sealed messages built from all of these. A sealed message is the base64url text of nonce,
 * ciphertext and tag, in that order, with the topic as additional data, so it opens only with the
 * key and the topic it was sealed for. The phone builds the same format on its own, so an expected
 * text that no longer matches means the two sides no longer understand each other.
 */
#include "remote/phone_crypto.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  // Takes two digits at a time; a single digit left at the end is ignored. stoul throws if a pair
  // doesn't begin with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// `hex` must hold at most N bytes, because the copy doesn't check against the size of `out`.
// Shorter input leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Only a view: `text` must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes 0, 1, 2 up to 31. No two are alike, so a swapped or skipped byte changes the result.
PhoneKey counting_key() {
  PhoneKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(i);
  }
  return key;
}

TEST(Sha256, NistVectors) {
  struct Case {
    std::string_view message;
    std::string_view digest;
  };
  // The last message is 56 bytes long. With the padding byte and the 8-byte length that makes 65,
  // one more than a 64-byte block, so the padding spills into a second block.
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.message), c.digest) << '"' << c.message << '"';
  }
}

// The AES-256 cases with 96-bit IVs from the GCM paper (McGrew and Viega), with and without
// additional data.
TEST(Aes256Gcm, PaperTestCases13To16) {
  constexpr std::string_view kZeroKey =
      "0000000000000000000000000000000000000000000000000000000000000000";
  constexpr std::string_view kKey =
      "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  constexpr std::string_view kPlain =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  constexpr std::string_view kCipher =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
  struct Case {
    const char* name;
    std::string_view key, iv, plain, aad, cipher, tag;
  };
  // Case 13 has nothing to encrypt and gives only a tag. In case 16 the 120 hex digits are 60
  // bytes, three whole blocks of 16 and one of 12, which covers a partial last block along with
  // additional data.
  const Case cases[] = {
      {"13", kZeroKey, "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"14", kZeroKey, "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"15", kKey, "cafebabefacedbaddecaf888", kPlain, "", kCipher,
       "b094dac5d93471bdec1a502270e3cc6c"},
      {"16", kKey, "cafebabefacedbaddecaf888", kPlain.substr(0, 120),
       "feedfacedeadbeeffeedfacedeadbeefabaddad2", kCipher.substr(0, 120),
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = array_from_hex<kPhoneKeyBytes>(c.key);
    const auto iv = array_from_hex<kNonceBytes>(c.iv);
    const auto plain = from_hex(c.plain);
    const auto aad = from_hex(c.aad);
    auto expected = from_hex(c.cipher);
    const auto tag = from_hex(c.tag);
    // Sealing returns the ciphertext with the tag behind it in one buffer, so the two are joined
    // here.
    expected.insert(expected.end(), tag.begin(), tag.end());

    auto sealed = aes256_gcm_seal(key, iv, aad, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, expected);
    auto opened = aes256_gcm_open(key, iv, aad, expected);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
    // The additional data is bound by the tag: other data does not open it.
    const std::vector<std::uint8_t> other_aad{0x01};
    EXPECT_FALSE(aes256_gcm_open(key, iv, other_aad, expected));
  }
}

TEST(Base64Url, EncodesAndDecodes) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // The texts of one to six letters go through each remainder of the length by 3. The bytes fb ff
  // bf split into the 6-bit values 62, 63, 62, 63, the two for which base64url has `-` and `_`
  // instead of `+` and `/`.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},
      {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(bytes_of(c.bytes)), c.text) << c.text;
    auto decoded = base64url_decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes) << c.text;
  }
}

TEST(Base64Url, PaddingAndBadInput) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
  };
  // Padding may be left out but not given in part: `Zg` and `Zg==` decode, `Zg=` doesn't. One
  // character over a multiple of 4, as in `Zm9vY`, carries 6 bits, too few for a byte. The `+` and
  // `/` of ordinary base64 and spaces are refused.
  const Case cases[] = {
      {"Zg==", "f"},           {"Zm8=", "fo"},          {"Zg=", std::nullopt},
      {"Z", std::nullopt},     {"Zm9vY", std::nullopt}, {"Zg+/", std::nullopt},
      {"Zm9v=", std::nullopt}, {"Z===", std::nullopt},  {"Zm 9v", std::nullopt},
      {"=", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = base64url_decode(c.text);
    // Fatal, so that below `decoded` and `c.bytes` are either both set or both empty.
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    }
  }
}

TEST(PhoneKey, DecodesOnlyThirtyTwoBytes) {
  const std::string text = base64url_encode(counting_key());
  ASSERT_EQ(text.size(), 43u);
  EXPECT_EQ(decode_phone_key(text), counting_key());
  EXPECT_EQ(decode_phone_key(text + "="), counting_key());
  EXPECT_FALSE(decode_phone_key(""));
  // 42 characters carry 31 whole bytes, one too few; the 47 on the next line carry 35.
  EXPECT_FALSE(decode_phone_key(text.substr(0, 42)));
  EXPECT_FALSE(decode_phone_key(text + "AAAA"));
  EXPECT_FALSE(decode_phone_key(text.substr(0, 42) + "!"));
}

// Computed independently with Python's hashlib: "kelo-" + sha256(label + key)[:24].
TEST(PhoneTopics, DerivedFromLabelAndKey) {
  const PhoneTopics topics = phone_topics(counting_key());
  EXPECT_EQ(topics.command, "kelo-7794a37761dff4a436298de6");
  EXPECT_EQ(topics.reply, "kelo-b8db97038812ad640c1d0f91");
  PhoneKey other = counting_key();
  // Flips one bit in the last byte, which must count towards the topic like the rest.
  other[31] ^= 1;
  EXPECT_NE(phone_topics(other).command, topics.command);
}

TEST(SealedMessage, RoundTripAndWhatDoesNotOpen) {
  const PhoneKey key = counting_key();
  const PhoneTopics topics = phone_topics(key);
  const std::string plain = R"({"n":"a1","t":1700000000,"cmd":"panel"})";
  auto sealed = seal_message(key, topics.command, plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(open_message(key, topics.command, *sealed), plain);

  // A fresh nonce each time: the same text never seals the same way twice.
  auto again = seal_message(key, topics.command, plain);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);

  PhoneKey wrong = key;
  wrong[0] ^= 0x80;
  EXPECT_FALSE(open_message(wrong, topics.command, *sealed));
  // The right key isn't enough: a message sealed for the command topic can't be passed off as a
  // reply.
  EXPECT_FALSE(open_message(key, topics.reply, *sealed));

  auto bytes = base64url_decode(*sealed);
  ASSERT_TRUE(bytes);
  // One flipped bit in the nonce, the ciphertext and the tag.
  for (std::size_t at : {std::size_t{0}, kNonceBytes + 3, bytes->size() - 1}) {
    // A new copy each round, so that exactly one bit is wrong at a time.
    auto flipped = *bytes;
    flipped[at] ^= 0x01;
    EXPECT_FALSE(open_message(key, topics.command, base64url_encode(flipped))) << at;
  }
  EXPECT_FALSE(open_message(key, topics.command, *sealed + "!"));
}

TEST(SealedMessage, FixedNonceGivesTheFramedText) {
  const PhoneKey key = counting_key();
  // A fixed nonce is for tests only: GCM stops protecting messages once a nonce is used twice with
  // the same key.
  const Nonce nonce = array_from_hex<kNonceBytes>("cafebabefacedbaddecaf888");
  auto sealed = seal_message_with_nonce(key, "kelo-x", "hi", nonce);
  ASSERT_TRUE(sealed);
  auto bytes = base64url_decode(*sealed);
  ASSERT_TRUE(bytes);
  // 12 + 2 + 16 = 30 bytes: encryption adds nothing to the length of the text itself.
  ASSERT_EQ(bytes->size(), kNonceBytes + 2 + kTagBytes);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), bytes->begin()));
  // Opened with the bare cipher, the nonce cut off the front, to show that the additional data is
  // the topic's own characters and nothing else.
  auto inner = aes256_gcm_open(key, nonce, bytes_of("kelo-x"),
                               std::span<const std::uint8_t>(*bytes).subspan(kNonceBytes));
  ASSERT_TRUE(inner);
  EXPECT_EQ(std::string(inner->begin(), inner->end()), "hi");
}

// Sealed by the test phone (Python's cryptography package) with the same key, nonce and topic:
// the framing, the topic as additional data and the base64url form agree with the phone's.
TEST(SealedMessage, MatchesWhatThePhoneSeals) {
  const PhoneKey key = counting_key();
  const std::string topic = phone_topics(key).command;
  const std::string plain = R"({"n":"a1","t":1700000000,"cmd":"panel"})";
  const std::string from_phone =
      "yv66vvrO263eyviI8YHOBJBYLipkJ3-pWSe4CD0Q8GHvKVpEYv1nHNqrX93dMa8jrfY01KZmVL8EltKoLhxCEuVKGA";
  EXPECT_EQ(open_message(key, topic, from_phone), plain);
  // With the same nonce sealing gives the same result each time, so the whole text can be
  // compared.
  EXPECT_EQ(seal_message_with_nonce(key, topic, plain,
                                    array_from_hex<kNonceBytes>("cafebabefacedbaddecaf888")),
            from_phone);
}

TEST(SealedMessage, DecodedLengthLimits) {
  const PhoneKey key = counting_key();
  const Nonce nonce{};
  const std::string topic = "kelo-topic";
  struct Case {
    std::size_t decoded;
    bool opens;
  };
  // The limits count decoded bytes. 28 is a nonce and a tag around an empty text; 65536 leaves
  // 65536 - 28 = 65508 bytes of text. Sealing accepts one byte more, and it is opening that
  // refuses it.
  for (const Case c : {Case{28, true}, Case{65536, true}, Case{65537, false}}) {
    const std::string plain(c.decoded - kMinSealedBytes, 'x');
    auto sealed = seal_message_with_nonce(key, topic, plain, nonce);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(open_message(key, topic, *sealed).has_value(), c.opens) << c.decoded;
  }
  // 27 bytes cannot even hold a nonce and a tag.
  const std::vector<std::uint8_t> short_bytes(27, 0);
  EXPECT_FALSE(open_message(key, topic, base64url_encode(short_bytes)));
}

}  // namespace
}  // namespace kelo
