#include "remote/phone_thread.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

#include "core/kelo_folder.h"
#include "remote/phone_alerts.h"
#include "remote/phone_crypto.h"
#include "remote/relay_stream.h"
#include "remote/screening.h"
#include "remote/seen_ids.h"
#include "util/curl_library.h"
#include "util/text.h"
#include "util/time_text.h"

namespace kelo {

namespace {

// One relay line is a small JSON object; a longer one is not from a relay Kelo can use.
constexpr std::size_t kLongestLine = std::size_t{1} << 20;
constexpr long kPostConnectSeconds = 15;
constexpr long kPostTimeoutSeconds = 30;
// The least time between a subscription that brought no message and the next one: a relay or
// proxy that opens and closes at once would otherwise be asked again in a busy loop.
constexpr std::chrono::seconds kQuietSubscriptionPause{1};
// Without a cursor the relay is asked for the messages since the thread began, a little
// earlier: the relay's clock may run a little behind this one.
constexpr std::uint64_t kSinceMarginSeconds = 5;

bool loopback_host(std::string_view host) {
  if (lower_ascii(host) == "localhost") {
    return true;
  }
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return false;
}

bool loopback_v6(std::string_view host) {
  const std::string text(host);
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The host part of an http:// address: after the scheme, before any path, query or fragment,
// without a user name and port.
bool loopback_authority(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    const std::string_view rest = authority.substr(close + 1);
    return (rest.empty() || rest.starts_with(':')) && loopback_v6(authority.substr(1, close - 1));
  }
  return loopback_host(authority.substr(0, authority.find(':')));
}

// The text curl gives for a failed transfer, or its HTTP status.
std::string transfer_error(const CurlLibrary& curl, CURLcode code, const char* detail) {
  if (detail != nullptr && *detail != '\0') {
    return detail;
  }
  return curl.easy_strerror(code);
}

// Why the engine gave no answer, in the words the phone shows.
std::string silence_text(EngineSilence silence) {
  switch (silence) {
    case EngineSilence::quitting:
      return "Kelo is quitting";
    case EngineSilence::busy:
      return "Kelo is busy";
  }
  return "Kelo is busy";
}

class PhoneChannel {
 public:
  PhoneChannel(RemoteRecord record, const PhoneKey& key, std::filesystem::path folder,
               PhoneLink link, PhoneTiming timing, StopFlag stop, CheckMemories& memories)
      : key_(key),
        server_(std::move(record.server)),
        folder_(std::move(folder)),
        cursor_file_(folder_ / kRemoteCursorFile),
        link_(std::move(link)),
        timing_(timing),
        stop_(std::move(stop)),
        memories_(memories) {
    while (server_.ends_with('/')) {
      server_.pop_back();
    }
    cursor_ = read_cursor(cursor_file_);
  }

  void run() {
    if (auto refused = refused_server(server_)) {
      link_.status(std::move(refused));
      return;
    }
    if (auto crypto = phone_crypto_available(); !crypto) {
      link_.status(fmt::format("Phone control can't work: {}", crypto.error().message));
      return;
    }
    topics_ = phone_topics(key_);
    const auto curl = CurlLibrary::get();
    if (!curl) {
      link_.status(fmt::format("Couldn't reach {}: {}", server_, curl.error().message));
      return;
    }
    curl_ = *curl;
    // Commands accepted by an earlier kelo-app are not run again, whatever the relay sends.
    add_kept_seen_ids(memories_, folder_, unix_now());
    // Until a message gives a cursor, a command published between two subscriptions (during a
    // back-off, or after a stream's end) would otherwise never be delivered.
    since_time_ = unix_now() - kSinceMarginSeconds;
    while (!stopping()) {
      std::chrono::seconds back_off = timing_.first_back_off;
      while (true) {
        if (stopping()) {
          return;
        }
        const StreamEnd end = subscribe();
        if (end == StreamEnd::opened_quiet && !wait(kQuietSubscriptionPause)) {
          return;
        }
        if (end != StreamEnd::not_opened) {
          break;
        }
        if (!wait(back_off)) {
          return;
        }
        back_off = std::min(back_off * 2, timing_.longest_back_off);
      }
    }
  }

 private:
  enum class StreamEnd {
    delivered,     ///< opened, and at least one message came
    opened_quiet,  ///< opened, but no message came
    not_opened,
  };

  /// What one subscription has seen so far; the curl callbacks fill it in.
  struct Stream {
    PhoneChannel* channel = nullptr;
    CURL* curl = nullptr;
    std::optional<std::string> content_type{};
    bool started = false;
    long http_error = 0;
    bool not_a_relay = false;
    bool opened = false;
    bool delivered = false;
    LineSplitter lines{kLongestLine};
  };

  bool stopping() const { return stop_->requested(); }

  // Sleeps for `total`, or until a stop request wakes it; false when it did.
  bool wait(std::chrono::seconds total) {
    const auto until = std::chrono::steady_clock::now() + total;
    while (!stopping()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        return true;
      }
      // Without the stop's descriptor the flag is looked at once a second.
      pollfd woken{.fd = stop_->wake_fd(), .events = POLLIN, .revents = 0};
      const auto most = woken.fd >= 0 ? left : std::min(left, std::chrono::milliseconds{1000});
      (void)::poll(&woken, 1, static_cast<int>(most.count()));
    }
    return false;
  }

  std::string subscription_url() const {
    if (cursor_) {
      return fmt::format("{}/{}/json?since={}", server_, topics_.command, *cursor_);
    }
    return fmt::format("{}/{}/json?since={}", server_, topics_.command, since_time_);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& stream = *static_cast<Stream*>(user);
    const std::string_view line(data, size * count);
    // A new status line starts a new set of headers (an interim response or a proxy's answer).
    if (line.starts_with("HTTP/")) {
      stream.content_type.reset();
    } else if (const auto colon = line.find(':');
               colon != std::string_view::npos &&
               lower_ascii(line.substr(0, colon)) == "content-type") {
      stream.content_type = std::string(trim(line.substr(colon + 1)));
    }
    return size * count;
  }

  // Checked when the body starts, before any line is handled: an error status or a page that
  // isn't the relay's JSON stream ends the transfer there.
  static bool body_acceptable(Stream& stream) {
    long status = 0;
    stream.channel->curl_->easy_getinfo(stream.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      stream.http_error = status;
      return false;
    }
    if (!relay_content_type(stream.content_type)) {
      stream.not_a_relay = true;
      return false;
    }
    return true;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& stream = *static_cast<Stream*>(user);
    const size_t length = size * count;
    if (!stream.started) {
      stream.started = true;
      if (!body_acceptable(stream)) {
        return 0;
      }
    }
    const bool go_on =
        stream.lines.feed(std::string_view(data, length), [&](std::string_view line) {
          if (stream.channel->stopping()) {
            return false;
          }
          stream.channel->handle_line(stream, line);
          return true;
        });
    // Returning less than was given makes curl end the transfer.
    return go_on ? length : 0;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& stream = *static_cast<Stream*>(user);
    // Stopped: the old key or the old record must not answer another command.
    return stream.channel->stopping() ? 1 : 0;
  }

  StreamEnd subscribe() {
    CurlHandle curl = curl_->easy();
    if (!curl) {
      link_.status(fmt::format("Couldn't reach {}: {}", server_, "no HTTP client"));
      return StreamEnd::not_opened;
    }
    Stream stream;
    stream.channel = this;
    stream.curl = curl.get();
    std::array<char, CURL_ERROR_SIZE> error{};
    const std::string url = subscription_url();
    curl_->easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_->easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_->easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT,
                       static_cast<long>(timing_.connect_timeout.count()));
    curl_->easy_setopt(curl.get(), CURLOPT_TIMEOUT,
                       static_cast<long>(timing_.subscription_timeout.count()));
    // Time-outs through signals would hit whichever thread of kelo-app the signal lands in.
    curl_->easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_->easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error.data());
    curl_->easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &PhoneChannel::on_header);
    curl_->easy_setopt(curl.get(), CURLOPT_HEADERDATA, &stream);
    curl_->easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &PhoneChannel::on_body);
    curl_->easy_setopt(curl.get(), CURLOPT_WRITEDATA, &stream);
    curl_->easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &PhoneChannel::on_progress);
    curl_->easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &stream);
    curl_->easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    // Between the relay's lines and keep-alives the thread sleeps; a stop request wakes it.
    const CURLcode code = curl_->perform_until_woken(curl.get(), stop_->wake_fd());

    if (stream.opened) {
      return stream.delivered ? StreamEnd::delivered : StreamEnd::opened_quiet;
    }
    if (stopping()) {
      return StreamEnd::not_opened;
    }
    // A response without a body never reached the body's check.
    if (!stream.started && code == CURLE_OK) {
      (void)body_acceptable(stream);
    }
    if (stream.http_error != 0) {
      link_.status(
          fmt::format("Couldn't reach {}: {}", server_, fmt::format("HTTP {}", stream.http_error)));
    } else if (stream.not_a_relay) {
      link_.status(fmt::format(
          "{} didn't answer like a relay (a Wi-Fi sign-in page or proxy in the way?)", server_));
    } else if (code != CURLE_OK) {
      link_.status(fmt::format("Couldn't reach {}: {}", server_,
                               transfer_error(*curl_, code, error.data())));
    }
    return StreamEnd::not_opened;
  }

  void handle_line(Stream& stream, std::string_view line) {
    auto parsed = parse_relay_line(line);
    if (!parsed) {
      return;
    }
    // Only message ids are kept by the relay: an `open` or keep-alive id given as `since` is
    // unknown to it, and it would send every cached message again.
    if (parsed->event == "message") {
      stream.delivered = true;
      if (parsed->id && valid_cursor(*parsed->id)) {
        write_cursor(cursor_file_, *parsed->id);
        cursor_ = std::move(*parsed->id);
      }
      if (parsed->message) {
        handle_message(*parsed->message);
      }
    } else if (parsed->event == "open" && !stream.opened) {
      stream.opened = true;
      link_.status(std::nullopt);
    }
  }

  void handle_message(std::string_view sealed) {
    Screened screened = screen_message(sealed, key_, topics_.command, memories_, unix_now());
    // Kept before the command runs, so that it never runs twice, also across a restart. A
    // failed write leaves the age check and this process's memory.
    if (screened.accepted) {
      (void)keep_seen_ids(memories_, folder_);
    }
    Json answer;
    switch (screened.verdict) {
      case Screened::Verdict::drop:
        return;
      case Screened::Verdict::refuse:
        answer = Json{{"ok", false}, {"error", screened.error}};
        break;
      case Screened::Verdict::run: {
        EngineAnswer engine = link_.ask(std::move(screened.command), std::move(screened.arguments));
        answer = engine ? std::move(*engine)
                        : Json{{"ok", false}, {"error", silence_text(engine.error())}};
        break;
      }
    }
    const Json reply = phone_reply(std::move(answer), screened.id, screened.screened_at);
    auto sealed_reply = seal_message(key_, topics_.reply,
                                     reply.dump(-1, ' ', false, Json::error_handler_t::replace));
    // Without a random source no reply can be sealed safely; the phone sees no answer.
    if (!sealed_reply) {
      return;
    }
    if (auto posted = post_reply(*sealed_reply); !posted) {
      link_.status(fmt::format("Couldn't reach {}: {}", server_, posted.error().message));
    }
  }

  [[nodiscard]] Result<void> post_reply(const std::string& sealed) const {
    CurlHandle curl = curl_->easy();
    if (!curl) {
      return fail("no HTTP client");
    }
    std::array<char, CURL_ERROR_SIZE> error{};
    const std::string url = fmt::format("{}/{}", server_, topics_.reply);
    CurlHeaders headers = curl_->headers("Cache: yes");
    if (!headers) {
      return fail("no HTTP client");
    }
    curl_->easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_->easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_->easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_->easy_setopt(curl.get(), CURLOPT_POSTFIELDS, sealed.data());
    curl_->easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(sealed.size()));
    curl_->easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_->easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kPostConnectSeconds);
    curl_->easy_setopt(curl.get(), CURLOPT_TIMEOUT, kPostTimeoutSeconds);
    curl_->easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_->easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error.data());
    // The relay echoes the stored message; nothing in it is needed.
    curl_->easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) { return size * count; });
    const CURLcode code = curl_->easy_perform(curl.get());
    if (code != CURLE_OK) {
      return fail(transfer_error(*curl_, code, error.data()));
    }
    long status = 0;
    curl_->easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      return fail(fmt::format("HTTP {}", status));
    }
    return {};
  }

  PhoneKey key_;
  /// Derived once libcrypto is known to load.
  PhoneTopics topics_;
  std::string server_;
  std::filesystem::path folder_;
  std::filesystem::path cursor_file_;
  std::optional<std::string> cursor_;
  /// The Unix time asked for as `since` while there is no cursor.
  std::uint64_t since_time_ = 0;
  PhoneLink link_;
  PhoneTiming timing_;
  StopFlag stop_;
  CheckMemories& memories_;
  /// libcurl, opened when the thread starts.
  const CurlLibrary* curl_ = nullptr;
};

}  // namespace

PhoneStop::PhoneStop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void PhoneStop::request() {
  requested_.store(true);
  if (wake_) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
}

bool https_or_loopback(std::string_view address) {
  const std::string lowered = lower_ascii(address);
  if (lowered.starts_with("https://") && address.size() > 8) {
    return true;
  }
  if (lowered.starts_with("http://")) {
    std::string_view authority = address.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    return loopback_authority(authority);
  }
  return false;
}

std::optional<std::string> refused_server(std::string_view server) {
  if (https_or_loopback(server)) {
    return std::nullopt;
  }
  return fmt::format("Phone control needs an https relay; {} isn't one", server);
}

std::optional<StopFlag> start_phone_thread(const std::filesystem::path& folder, PhoneLink link,
                                           PhoneTiming timing, CheckMemories& memories) {
  RemoteRecord record = load_remote_record(folder);
  if (!record.enabled || record.panel_url.empty()) {
    return std::nullopt;
  }
  const auto key = decode_phone_key(record.key);
  if (!key) {
    return std::nullopt;
  }
  auto stop = std::make_shared<PhoneStop>();
  try {
    std::thread([record = std::move(record), key = *key, folder = folder, link = std::move(link),
                 timing, stop, &memories]() mutable {
      ::pthread_setname_np(::pthread_self(), "kelo-remote");
      PhoneChannel channel(std::move(record), key, std::move(folder), std::move(link), timing,
                           std::move(stop), memories);
      channel.run();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return stop;
}

}  // namespace kelo
