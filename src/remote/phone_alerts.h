#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/notice.h"
#include "core/settings.h"
#include "util/result.h"

namespace kelo {

/// The push relay Kelo uses unless `KELO_NTFY_SERVER` names another (tests point it at a
/// local server).
inline constexpr std::string_view kDefaultNtfyServer = "https://ntfy.sh";
inline constexpr const char* kNtfyServerVariable = "KELO_NTFY_SERVER";

/// The relay's base URL, without a final "/": `KELO_NTFY_SERVER` when it is set and not empty,
/// else `kDefaultNtfyServer`.
std::string ntfy_server();

/// Every byte except ASCII letters, digits and "-", ".", "_", "~" as "%" and two upper-case
/// hexadecimal digits.
std::string percent_encode(std::string_view text);

/// The characters of a generated topic: 32 of them, so each stands for 5 random bits, without
/// the easily confused l, o, 0 and 1.
inline constexpr std::string_view kTopicAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
inline constexpr std::size_t kTopicRandomLength = 12;

/// "kelo-" and one alphabet character per random byte. 32 divides 256, so taking the byte
/// modulo 32 favours no character.
std::string topic_from_random(std::span<const std::uint8_t, kTopicRandomLength> bytes);

/// A fresh topic from the operating system's random source; fails only when that source does.
[[nodiscard]] Result<std::string> generate_topic();

/// The relay's web page for `topic`, where the user subscribes: "<server>/<topic>".
std::string topic_page_url(std::string_view server, std::string_view topic);

/// Where one alert is posted: "<server>/<topic>?title=<percent-encoded title>".
std::string alert_url(std::string_view server, std::string_view topic, std::string_view title);

/// Whether a batch of notices goes to the phone: the topic is set and valid.
bool phone_alerts_enabled(std::string_view topic);

/// Posts one notice as a plain-text alert with a fresh HTTP client. Fails on a transport error
/// or an HTTP error status; the callers in Kelo ignore the result (alerts are not retried).
[[nodiscard]] Result<void> post_alert(std::string_view server, std::string_view topic,
                                      const Notice& notice);

/// Posts every notice of `batch`, in order, ignoring failures.
void post_alerts(std::string_view server, std::string_view topic, std::span<const Notice> batch);

/// Starts the short-lived thread that posts `batch` to `topic` on the relay, when alerts are
/// enabled and the batch is not empty. Returns whether a thread was started; a thread that
/// cannot be started drops the batch, and the caller carries on.
bool send_phone_alerts(std::string_view topic, std::vector<Notice> batch);

/// Opens the topic's page on the relay in the browser (`xdg-open`, not waited for). Nothing
/// happens for an empty topic; a failure to start the browser is ignored.
void open_topic_page(std::string_view topic);

}  // namespace kelo
