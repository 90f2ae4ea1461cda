/*
 * Posts notices to the user's phone through an ntfy relay and makes the random topic name they go
 * to. send_phone_alerts takes a batch: it checks the topic, then starts a detached thread in which
 * post_alerts calls post_alert for one notice after another. The topic is the path of both the
 * posting address and the page open_topic_page shows.
 */
#include "remote/phone_alerts.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/settings_file.h"
#include "util/child_process.h"
#include "util/curl_library.h"

namespace kelo {

namespace {

// A stuck relay must not keep an alert thread alive for ever.
constexpr long kConnectTimeoutSeconds = 15;
constexpr long kTimeoutSeconds = 30;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string ntfy_server() {
  std::string server(kDefaultNtfyServer);
  if (const char* value = std::getenv(kNtfyServerVariable); value != nullptr && *value != '\0') {
    server = value;
  }
  // The URL builders add their own "/" before the topic, so a value ending in "host//" must become
  // "host" here.
  while (server.ends_with('/')) {
    server.pop_back();
  }
  return server;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // A plain char can be negative from 0x80 up, and the shift below would then index before kHex.
    // As unsigned, the UTF-8 bytes of "é" give "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string topic_from_random(std::span<const std::uint8_t, kTopicRandomLength> bytes) {
  // The even spread of the modulo rests on this length, so a changed alphabet stops the build.
  // Byte 37 gives index 5, "f"; twelve bytes give 60 random bits.
  static_assert(kTopicAlphabet.size() == 32);
  std::string topic = "kelo-";
  for (std::uint8_t byte : bytes) {
    topic.push_back(kTopicAlphabet[byte % kTopicAlphabet.size()]);
  }
  return topic;
}

[[nodiscard]] Result<std::string> generate_topic() {
  std::array<std::uint8_t, kTopicRandomLength> bytes{};
  std::size_t filled = 0;
  // getrandom may be interrupted or return fewer bytes than asked for, so each round goes on from
  // filled. Leaving early would keep zero bytes, which turn into a run of "a".
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(Error::from_errno("Couldn't read the system's random source"));
    }
    filled += static_cast<std::size_t>(got);
  }
  return topic_from_random(bytes);
}

std::string topic_page_url(std::string_view server, std::string_view topic) {
  return fmt::format("{}/{}", server, topic);
}

std::string alert_url(std::string_view server, std::string_view topic, std::string_view title) {
  return fmt::format("{}/{}?title={}", server, topic, percent_encode(title));
}

bool phone_alerts_enabled(std::string_view topic) {
  return !topic.empty() && valid_push_topic(topic);
}

[[nodiscard]] Result<void> post_alert(std::string_view server, std::string_view topic,
                                      const Notice& notice) {
  const auto library = CurlLibrary::get();
  if (!library) {
    return fail(Error::format("Couldn't post the alert: {}.", library.error().message));
  }
  const CurlLibrary& http = **library;
  CurlHandle curl = http.easy();
  if (!curl) {
    return fail("Couldn't create an HTTP client.");
  }
  const std::string url = alert_url(server, topic, notice.title);
  CurlHeaders headers = http.headers("Content-Type: text/plain; charset=utf-8");
  http.easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  http.easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  http.easy_setopt(curl.get(), CURLOPT_POST, 1L);
  // libcurl keeps this pointer and does not copy the body, so the notice must stay unchanged until
  // easy_perform returns. The explicit size below means no closing NUL is relied on.
  http.easy_setopt(curl.get(), CURLOPT_POSTFIELDS, notice.body.data());
  http.easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(notice.body.size()));
  http.easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  http.easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  http.easy_setopt(curl.get(), CURLOPT_TIMEOUT, kTimeoutSeconds);
  // Time-outs through signals would hit whichever thread of kelo-app the signal lands in.
  http.easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // The reply is not used; keep it off standard output.
  http.easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  const CURLcode code = http.easy_perform(curl.get());
  if (code != CURLE_OK) {
    return fail(Error::format("Couldn't post the alert: {}.", http.easy_strerror(code)));
  }
  // An answer such as 404 still gives CURLE_OK, because the transfer itself worked; the status
  // tells a refusal apart.
  long status = 0;
  http.easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    return fail(Error::format("The push relay refused the alert (HTTP {}).", status));
  }
  return {};
}

void post_alerts(std::string_view server, std::string_view topic, std::span<const Notice> batch) {
  for (const Notice& notice : batch) {
    (void)post_alert(server, topic, notice);
  }
}

bool send_phone_alerts(std::string_view topic, std::vector<Notice> batch) {
  if (batch.empty() || !phone_alerts_enabled(topic)) {
    return false;
  }
  try {
    // The detached thread can outlive the caller, so it owns its server, topic and batch; a
    // captured string_view could point at freed text. ntfy_server runs here, on the calling
    // thread, once per batch.
    std::thread([server = ntfy_server(), topic = std::string(topic), batch = std::move(batch)] {
      post_alerts(server, topic, batch);
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void open_topic_page(std::string_view topic) {
  if (topic.empty()) {
    return;
  }
  (void)start_detached({"xdg-open", topic_page_url(ntfy_server(), topic)});
}

}  // namespace kelo
