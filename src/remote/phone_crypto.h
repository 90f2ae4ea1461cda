#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelo {

// The phone channel's cryptography: SHA-256, AES-256-GCM and the random source, all from
// OpenSSL's libcrypto, opened the first time one of them is needed. Nothing here is
// hand-written cryptography; this file only frames it.

inline constexpr std::size_t kPhoneKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
/// The decoded length of a sealed message: nonce and tag at least, 64 KiB at most.
inline constexpr std::size_t kMinSealedBytes = kNonceBytes + kTagBytes;
inline constexpr std::size_t kMaxSealedBytes = 65536;

using PhoneKey = std::array<std::uint8_t, kPhoneKeyBytes>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

/// The labels the two topics are derived from.
inline constexpr std::string_view kCommandTopicLabel = "kelo/cmd/v1";
inline constexpr std::string_view kReplyTopicLabel = "kelo/reply/v1";

/// Whether libcrypto can be loaded; the sentence saying why not. The functions below that can
/// fail say so when it can't; `sha256_hex` and the topics have no failure to give and stop the
/// process instead, so whoever derives topics checks here first.
[[nodiscard]] Result<void> phone_crypto_available();

/// The lowercase hexadecimal SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

/// Base64url without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
/// Decodes base64url with or without padding; none for any other character or a length that
/// cannot be base64.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

/// The key stored as base64url text; none unless it decodes to exactly 32 bytes.
std::optional<PhoneKey> decode_phone_key(std::string_view text);

/// "kelo-" and the first 24 hexadecimal digits of SHA-256(label ‖ key).
std::string phone_topic(std::string_view label, const PhoneKey& key);

/// The topic the phone posts commands to and the one Kelo answers on.
struct PhoneTopics {
  std::string command;
  std::string reply;
};
PhoneTopics phone_topics(const PhoneKey& key);

/// Fills `out` from the operating system's random source (`RAND_bytes`). Fails when libcrypto
/// can't be loaded or the source gives nothing.
[[nodiscard]] Result<void> fill_random(std::span<std::uint8_t> out);

/// AES-256-GCM: ciphertext ‖ 16-byte tag.
[[nodiscard]] Result<std::vector<std::uint8_t>> aes256_gcm_seal(
    const PhoneKey& key, const Nonce& nonce, std::span<const std::uint8_t> additional_data,
    std::span<const std::uint8_t> plaintext);
/// The plaintext of ciphertext ‖ tag; none when the tag does not match.
std::optional<std::vector<std::uint8_t>> aes256_gcm_open(
    const PhoneKey& key, const Nonce& nonce, std::span<const std::uint8_t> additional_data,
    std::span<const std::uint8_t> sealed);

/// A sealed message as posted to `topic`: base64url(nonce ‖ ciphertext ‖ tag) with the topic's
/// name as additional data and a fresh nonce. Fails only when libcrypto can't be loaded or the
/// random source gives nothing.
[[nodiscard]] Result<std::string> seal_message(const PhoneKey& key, std::string_view topic,
                                               std::string_view plaintext);
/// The same with a given nonce (for tests that need a fixed result). Fails only when libcrypto
/// cannot encrypt at all.
[[nodiscard]] Result<std::string> seal_message_with_nonce(const PhoneKey& key,
                                                          std::string_view topic,
                                                          std::string_view plaintext,
                                                          const Nonce& nonce);
/// Opens a sealed message received on `topic`; none when it is not base64url, its decoded length
/// is outside 28 to 65536 bytes, or it was not sealed with this key for this topic.
std::optional<std::string> open_message(const PhoneKey& key, std::string_view topic,
                                        std::string_view sealed);

}  // namespace kelo
