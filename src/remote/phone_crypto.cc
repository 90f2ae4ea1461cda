/*
 * Turns the phone's shared key into two topic names, and seals and opens the messages that travel
 * under them. Sealing goes from a fresh nonce through aes256_gcm_seal to one base64url text;
 * open_message undoes those steps in reverse and gives nothing if one of them fails. The topic is
 * bound into each message as additional data, so both sides must use the same name. Each function
 * that needs libcrypto asks CryptoLibrary::get for it, and phone_crypto_available has to succeed
 * before topics are derived.
 */
#include "remote/phone_crypto.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "util/crypto_library.h"

namespace kelo {

namespace {

constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kBase64UrlAlphabet, so the two must change together: "a" is 26 here and at index
// 26 there. "=" also gives -1, which makes stray padding an error in the decoder.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '-') {
    return 62;
  }
  if (c == '_') {
    return 63;
  }
  return -1;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// OpenSSL counts lengths in int; everything the phone channel handles is far smaller.
bool fits_int(std::size_t size) {
  return size <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

[[nodiscard]] Result<void> phone_crypto_available() {
  if (auto crypto = CryptoLibrary::get(); !crypto) {
    return fail(crypto.error());
  }
  return {};
}

std::string sha256_hex(std::string_view bytes) {
  const auto crypto = CryptoLibrary::get();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!crypto || (*crypto)->digest(bytes.data(), bytes.size(), digest.data(), &length,
                                   (*crypto)->sha256(), nullptr) != 1) {
    // SHA-256 over memory fails only when libcrypto itself cannot work (callers have checked
    // that it loads). Carrying on would give the same topic for every key, so stop here.
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

// Three bytes become four characters of 6 bits each: 4D 61 6E gives "TWFu". A remainder is filled
// with zero bits and written without "=", so 4D alone gives "TQ" and 4D 61 gives "TWE".
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | std::uint32_t{bytes[i + 2]};
    out.push_back(kBase64UrlAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kBase64UrlAlphabet[(group >> 12) & 0x3F]);
    out.push_back(kBase64UrlAlphabet[(group >> 6) & 0x3F]);
    out.push_back(kBase64UrlAlphabet[group & 0x3F]);
  }
  const std::size_t left = bytes.size() - i;
  if (left == 1) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    out.push_back(kBase64UrlAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kBase64UrlAlphabet[(group >> 12) & 0x3F]);
  } else if (left == 2) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kBase64UrlAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kBase64UrlAlphabet[(group >> 12) & 0x3F]);
    out.push_back(kBase64UrlAlphabet[(group >> 6) & 0x3F]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  // Padding is accepted only as the last one or two characters of a whole group of four.
  if (text.ends_with('=')) {
    // "TQ==" passes and loses its padding, while "TQ=" is refused here. In "A===" two signs are
    // removed and the third fails as a character in the loop.
    if (text.size() % 4 != 0) {
      return std::nullopt;
    }
    text.remove_suffix(text.ends_with("==") ? 2 : 1);
  }
  // One character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    const int value = base64url_value(c);
    if (value < 0) {
      return std::nullopt;
    }
    // New bits enter at the right, and bit_count says how many are not yet written out. For "TQ",
    // 19 and then 16 make 1232 with 12 bits waiting; shifting right by 4 gives 77, the byte 4D,
    // and the last 4 bits are dropped. Older bits may fall off the top because they are already
    // written.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> bit_count) & 0xFF));
    }
  }
  return out;
}

std::optional<PhoneKey> decode_phone_key(std::string_view text) {
  auto bytes = base64url_decode(text);
  // The size must be checked before the copy below, which would otherwise run past the fixed
  // array. A 32-byte key is 43 characters, or 44 with padding.
  if (!bytes || bytes->size() != kPhoneKeyBytes) {
    return std::nullopt;
  }
  PhoneKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The label keeps the two topics of one key different, and hashing lets the topic be public
// without giving the key away. The result has 29 characters, 24 of them carrying 96 bits of the
// digest. Changing a label or the cut moves the channel to other topics, so both sides must agree
// on them.
std::string phone_topic(std::string_view label, const PhoneKey& key) {
  std::string input(label);
  input.append(reinterpret_cast<const char*>(key.data()), key.size());
  return "kelo-" + sha256_hex(input).substr(0, 24);
}

PhoneTopics phone_topics(const PhoneKey& key) {
  return {phone_topic(kCommandTopicLabel, key), phone_topic(kReplyTopicLabel, key)};
}

[[nodiscard]] Result<void> fill_random(std::span<std::uint8_t> out) {
  const auto crypto = CryptoLibrary::get();
  if (!crypto) {
    return fail(crypto.error());
  }
  // The length is tested first, so the cast to int cannot change it.
  if (!fits_int(out.size()) ||
      (*crypto)->rand_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return fail("Couldn't read the system's random source.");
  }
  return {};
}

[[nodiscard]] Result<std::vector<std::uint8_t>> aes256_gcm_seal(
    const PhoneKey& key, const Nonce& nonce, std::span<const std::uint8_t> additional_data,
    std::span<const std::uint8_t> plaintext) {
  if (!fits_int(additional_data.size()) || !fits_int(plaintext.size())) {
    return fail("The message is too long to seal.");
  }
  const auto loaded = CryptoLibrary::get();
  if (!loaded) {
    return fail(loaded.error());
  }
  const CryptoLibrary& crypto = **loaded;
  CipherContext context = crypto.cipher_context();
  if (!context) {
    return fail("Couldn't create a cipher context.");
  }
  // GCM ciphertext is as long as its plaintext, so the extra space is exactly the tag's.
  std::vector<std::uint8_t> out(plaintext.size() + kTagBytes);
  int written = 0;
  int length = 0;
  // The 12-byte nonce is GCM's default IV length, so no IV length needs setting.
  bool ok = crypto.encrypt_init_ex(context.get(), crypto.aes_256_gcm(), nullptr, key.data(),
                                   nonce.data()) == 1;
  // A null output marks these bytes as additional data, which GCM needs before the text. The
  // length reported here is no ciphertext and stays out of written.
  if (ok && !additional_data.empty()) {
    ok = crypto.encrypt_update(context.get(), nullptr, &length, additional_data.data(),
                               static_cast<int>(additional_data.size())) == 1;
  }
  if (ok && !plaintext.empty()) {
    ok = crypto.encrypt_update(context.get(), out.data(), &length, plaintext.data(),
                               static_cast<int>(plaintext.size())) == 1;
    written = length;
  }
  // GCM's final step adds no bytes but completes the tag, so it must come before the tag is
  // fetched.
  if (ok) {
    ok = crypto.encrypt_final_ex(context.get(), out.data() + written, &length) == 1;
    written += length;
  }
  if (ok) {
    ok = static_cast<std::size_t>(written) == plaintext.size() &&
         crypto.cipher_ctx_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                out.data() + written) == 1;
  }
  if (!ok) {
    return fail("Couldn't seal the message.");
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> aes256_gcm_open(
    const PhoneKey& key, const Nonce& nonce, std::span<const std::uint8_t> additional_data,
    std::span<const std::uint8_t> sealed) {
  // The first test keeps the subtraction below from wrapping round. Exactly 16 bytes is allowed: a
  // tag over an empty text.
  if (sealed.size() < kTagBytes || !fits_int(sealed.size()) || !fits_int(additional_data.size())) {
    return std::nullopt;
  }
  const auto loaded = CryptoLibrary::get();
  if (!loaded) {
    return std::nullopt;
  }
  const CryptoLibrary& crypto = **loaded;
  const std::size_t text_size = sealed.size() - kTagBytes;
  CipherContext context = crypto.cipher_context();
  if (!context) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(text_size);
  // OpenSSL reads the expected tag through a non-const pointer but does not change it.
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(text_size), sealed.end(), tag.begin());
  int written = 0;
  int length = 0;
  bool ok = crypto.decrypt_init_ex(context.get(), crypto.aes_256_gcm(), nullptr, key.data(),
                                   nonce.data()) == 1;
  if (ok && !additional_data.empty()) {
    ok = crypto.decrypt_update(context.get(), nullptr, &length, additional_data.data(),
                               static_cast<int>(additional_data.size())) == 1;
  }
  if (ok && text_size > 0) {
    ok = crypto.decrypt_update(context.get(), out.data(), &length, sealed.data(),
                               static_cast<int>(text_size)) == 1;
    written = length;
  }
  // The expected tag has to be set before the final step, which compares against it.
  if (ok) {
    ok = crypto.cipher_ctx_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                tag.data()) == 1;
  }
  // The tag is checked here; until it passes, nothing decrypted may be used.
  if (ok) {
    ok = crypto.decrypt_final_ex(context.get(), out.data() + written, &length) == 1;
    written += length;
  }
  if (!ok || static_cast<std::size_t>(written) != text_size) {
    return std::nullopt;
  }
  return out;
}

[[nodiscard]] Result<std::string> seal_message(const PhoneKey& key, std::string_view topic,
                                               std::string_view plaintext) {
  // A GCM nonce must not be used twice with one key, as that exposes both texts and lets tags be
  // forged; hence a new one per message.
  Nonce nonce{};
  if (auto filled = fill_random(nonce); !filled) {
    return fail(filled.error());
  }
  return seal_message_with_nonce(key, topic, plaintext, nonce);
}

[[nodiscard]] Result<std::string> seal_message_with_nonce(const PhoneKey& key,
                                                          std::string_view topic,
                                                          std::string_view plaintext,
                                                          const Nonce& nonce) {
  auto sealed = aes256_gcm_seal(key, nonce, bytes_of(topic), bytes_of(plaintext));
  if (!sealed) {
    return fail(sealed.error());
  }
  // The nonce is no secret, and the receiver needs it first, so it leads in the clear. A 5-byte
  // text makes 12 + 5 + 16 = 33 bytes, or 44 characters.
  std::vector<std::uint8_t> framed(nonce.begin(), nonce.end());
  framed.insert(framed.end(), sealed->begin(), sealed->end());
  return base64url_encode(framed);
}

std::optional<std::string> open_message(const PhoneKey& key, std::string_view topic,
                                        std::string_view sealed) {
  // A longer text cannot decode to an allowed length; refuse it before decoding.
  if (sealed.size() > (kMaxSealedBytes + 2) / 3 * 4 + 2) {
    return std::nullopt;
  }
  auto bytes = base64url_decode(sealed);
  // The length test above is slightly loose: 87,386 characters pass it but decode to 65,539 bytes,
  // so the exact limit is applied here. The lower limit guarantees 12 bytes for the nonce copy and
  // 16 for the tag.
  if (!bytes || bytes->size() < kMinSealedBytes || bytes->size() > kMaxSealedBytes) {
    return std::nullopt;
  }
  Nonce nonce{};
  std::copy_n(bytes->begin(), kNonceBytes, nonce.begin());
  auto plain = aes256_gcm_open(key, nonce, bytes_of(topic),
                               std::span<const std::uint8_t>(*bytes).subspan(kNonceBytes));
  if (!plain) {
    return std::nullopt;
  }
  return std::string(plain->begin(), plain->end());
}

}  // namespace kelo
