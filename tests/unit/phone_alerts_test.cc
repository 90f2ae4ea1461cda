/*
 * Checks how alerts reach a phone through an ntfy server: encoding of titles, making and
 * validating topics, building addresses and posting notices. The posting tests run against a small
 * HTTP server inside the test process, which listens on a free loopback port, answers from its own
 * thread and stores each complete request. Tests send to its address, then wait for the expected
 * number of requests and compare them. The stored list is shared between the two threads and
 * guarded by a mutex.
 */
#include "remote/phone_alerts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "core/settings_file.h"
#include "temp_dir.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace kelo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string_view text;
    std::string_view encoded;
  };
  // Encoding works on bytes, not characters: the two UTF-8 bytes of é become %C3%A9, with
  // upper-case hex digits. A space becomes %20, not a plus sign.
  const Case cases[] = {
      {"", ""},
      {"aZ09-._~", "aZ09-._~"},
      {"Agent idle: Claude", "Agent%20idle%3A%20Claude"},
      {"/?&=#+%", "%2F%3F%26%3D%23%2B%25"},
      {"While the lid was closed", "While%20the%20lid%20was%20closed"},
      {"caf\xc3\xa9 \xe2\x80\xa6", "caf%C3%A9%20%E2%80%A6"},
      {std::string_view("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
  }
}

TEST(Topic, MapsEachRandomByteToOneAlphabetCharacter) {
  const std::array<std::uint8_t, 12> first{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(topic_from_random(first), "kelo-abcdefghijkm");
  // The index is the byte modulo 32: 31 gives '9', 32 wraps to 'a', 100 gives index 4 or 'e', and
  // 200 gives index 8 or 'i'. As 256 is a multiple of 32, random bytes favour no character.
  const std::array<std::uint8_t, 12> wrapping{31, 32, 63, 64, 255, 224, 23, 24, 30, 128, 100, 200};
  EXPECT_EQ(topic_from_random(wrapping), "kelo-9a9a9az28aei");
}

TEST(Topic, GeneratedTopicsAreValidAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto topic = generate_topic();
    ASSERT_TRUE(topic);
    // Five characters of "kelo-" plus twelve random ones make 17.
    ASSERT_EQ(topic->size(), 17u);
    EXPECT_TRUE(topic->starts_with("kelo-"));
    for (char c : topic->substr(5)) {
      EXPECT_NE(kTopicAlphabet.find(c), std::string_view::npos) << *topic;
    }
    EXPECT_TRUE(phone_alerts_enabled(*topic));
    seen.insert(*topic);
  }
  // Twelve characters out of 32 allow 2^60 topics, so a repeat among twenty points to a broken
  // random source rather than bad luck.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(PhoneAlerts, OnlyAValidTopicEnablesThem) {
  struct Case {
    std::string topic;
    bool enabled;
  };
  // The limits are 1 and 64 characters, and the slash, the space and non-ASCII bytes are refused.
  const Case cases[] = {
      {"", false},
      {"kelo-abc_DEF-123", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"two words", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phone_alerts_enabled(c.topic), c.enabled) << c.topic;
  }
}

TEST(PhoneAlerts, ServerAndAddresses) {
  {
    ScopedEnv unset(kNtfyServerVariable, nullptr);
    EXPECT_EQ(ntfy_server(), "https://ntfy.sh");
  }
  {
    // An empty variable counts as unset and gives the default server.
    ScopedEnv empty(kNtfyServerVariable, "");
    EXPECT_EQ(ntfy_server(), "https://ntfy.sh");
  }
  ScopedEnv local(kNtfyServerVariable, "http://127.0.0.1:8080/");
  // The trailing slash is dropped, so joining the topic with a slash does not produce two.
  EXPECT_EQ(ntfy_server(), "http://127.0.0.1:8080");
  EXPECT_EQ(topic_page_url(ntfy_server(), "kelo-abc"), "http://127.0.0.1:8080/kelo-abc");
  EXPECT_EQ(alert_url("https://ntfy.sh", "kelo-abc", "Agent idle: Codex"),
            "https://ntfy.sh/kelo-abc?title=Agent%20idle%3A%20Codex");
}

/// What the local relay received.
struct Received {
  std::string request_line;
  std::string content_type;
  std::string body;
};

/// A one-thread HTTP server on 127.0.0.1 that answers every request with `status` and records
/// it. Enough HTTP for curl's POST: headers, then a body of Content-Length bytes.
class LocalRelay {
 public:
  // The port is left at zero in the cleared address, so the system picks a free one and
  // getsockname reads it back. The thread starts last, once the listener and the port are set;
  // clients that connect earlier wait in the listen queue.
  explicit LocalRelay(int status = 200) : status_(status) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread uses the members, so it must be joined before they go away; destroying a joinable
  // std::thread would also end the process. An idle server notices the flag within about 20 ms.
  ~LocalRelay() {
    stop_ = true;
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// The requests received so far, waiting up to 10 seconds for `count` of them.
  std::vector<Received> wait_for(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (received_.size() >= count) {
          return received_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_.get(), POLLIN, 0};
      // The short timeout lets the loop look at stop_ again even when nobody connects; a blocking
      // accept would hang the destructor.
      if (::poll(&ready, 1, 20) <= 0) {
        continue;
      }
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) {
        handle(connection.get());
      }
    }
  }

  // Reads one request, answers it and records it. A client that closes early, fails or stays
  // silent for 5 seconds is dropped without a record.
  void handle(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    std::size_t body_length = 0;
    for (;;) {
      // The 4 is the blank line "\r\n\r\n" after the headers. With headers ending at 150 and a
      // 29-byte body, reading goes on until 183 bytes are there.
      if (header_end != std::string::npos && data.size() >= header_end + 4 + body_length) {
        break;
      }
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) {
        return;
      }
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        return;
      }
      data.append(buffer, static_cast<std::size_t>(got));
      // The search covers everything received so far, so a blank line split over two reads is
      // still found. Once it is found, the length is not parsed again; a missing Content-Length
      // counts as 0.
      if (header_end == std::string::npos &&
          (header_end = data.find("\r\n\r\n")) != std::string::npos) {
        body_length =
            std::stoul(header(data.substr(0, header_end), "content-length").value_or("0"));
      }
    }
    const std::string head = data.substr(0, header_end);
    Received received{head.substr(0, head.find("\r\n")), header(head, "content-type").value_or(""),
                      data.substr(header_end + 4, body_length)};
    // The body "{}" matches the Content-Length of 2. MSG_NOSIGNAL turns a client that has already
    // hung up into a failed send instead of a SIGPIPE that would kill the test.
    const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                              " Reply\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    // The request is stored after the reply goes out, so a client may return before its request is
    // listed. Tests therefore read through wait_for.
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(received));
  }

  // Finds a header by name, which must be given in lower case because only the received name is
  // lowered. The search starts after the first line break, which skips the request line.
  static std::optional<std::string> header(const std::string& head, std::string_view name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
      const std::size_t start = at + 2;
      const std::size_t end = head.find("\r\n", start);
      // On the last line end is npos, and substr cuts the oversized length to what remains; the
      // loop then stops.
      const std::string line = head.substr(start, end - start);
      const auto colon = line.find(':');
      std::string key = line.substr(0, colon);
      for (char& c : key) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (colon != std::string::npos && key == name) {
        return line.substr(line.find_first_not_of(' ', colon + 1));
      }
      at = end;
    }
    return std::nullopt;
  }

  // A proxy from the environment must not stand between the client and this server.
  ScopedEnv no_proxy_{"NO_PROXY", "127.0.0.1"};
  int status_;
  UniqueFd listener_;
  int port_ = 0;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  // Guards received_, which the serving thread fills while a test reads it.
  std::mutex mutex_;
  std::vector<Received> received_;
  std::thread thread_;
};

// Covers a plain body, one with a line break and a UTF-8 arrow, and an empty one.
const std::vector<Notice> kBatch = {
    {"Agent idle: Claude", "Claude Code finished in kelo."},
    {"While the lid was closed", "Kept awake 1 h 05 min.\nBattery 80% \xe2\x86\x92 71%."},
    {"Approve everything", ""},
};

TEST(PostAlerts, EachNoticeArrivesInOrderWithItsTitleAndBody) {
  LocalRelay relay;
  post_alerts(relay.url(), "kelo-test", kBatch);
  const auto received = relay.wait_for(3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].request_line, "POST /kelo-test?title=Agent%20idle%3A%20Claude HTTP/1.1");
  EXPECT_EQ(received[1].request_line,
            "POST /kelo-test?title=While%20the%20lid%20was%20closed HTTP/1.1");
  EXPECT_EQ(received[2].request_line, "POST /kelo-test?title=Approve%20everything HTTP/1.1");
  for (std::size_t i = 0; i < 3; ++i) {
    // The title travels percent-encoded in the address, while the body must arrive byte for byte,
    // including the empty one.
    EXPECT_EQ(received[i].body, kBatch[i].body);
    EXPECT_EQ(received[i].content_type, "text/plain; charset=utf-8");
  }
}

TEST(PostAlerts, RefusalsAndUnreachableRelaysAreErrors) {
  LocalRelay refusing(500);
  // Status 500 must come back as a failure even though the request was delivered, which the next
  // line confirms.
  EXPECT_FALSE(post_alert(refusing.url(), "kelo-test", kBatch[0]));
  EXPECT_EQ(refusing.wait_for(1).size(), 1u);
  std::string closed;
  {
    // The address is copied out before the block ends. The relay is then destroyed, so nothing
    // listens on that port and the connection fails.
    LocalRelay gone;
    closed = gone.url();
  }
  EXPECT_FALSE(post_alert(closed, "kelo-test", kBatch[0]));
}

TEST(SendPhoneAlerts, PostsTheBatchFromItsOwnThreadOnlyForAValidTopic) {
  LocalRelay relay;
  // Sends the alerts to the local relay instead of the default server.
  ScopedEnv server(kNtfyServerVariable, relay.url().c_str());
  // An empty topic, an invalid one and an empty batch each return false.
  EXPECT_FALSE(send_phone_alerts("", kBatch));
  EXPECT_FALSE(send_phone_alerts("not valid", kBatch));
  EXPECT_FALSE(send_phone_alerts("kelo-test", {}));
  EXPECT_TRUE(send_phone_alerts("kelo-test", kBatch));
  // The result of the call only says that sending was accepted, so the arrivals are awaited
  // separately.
  const auto received = relay.wait_for(3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2].request_line, "POST /kelo-test?title=Approve%20everything HTTP/1.1");
}

}  // namespace
}  // namespace kelo
