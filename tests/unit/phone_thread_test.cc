#include "remote/phone_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/kelo_folder.h"
#include "remote/phone_crypto.h"
#include "remote/remote_record.h"
#include "temp_dir.h"
#include "util/curl_library.h"
#include "util/files.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::time(nullptr));
}

/// Polls `ready` until it holds, at most `limit` (a guard against a hang, not a speed check).
template <typename Predicate>
bool eventually(Predicate ready, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

HttpAnswer http(const std::string& method, const std::string& url, const std::string& body = "") {
  HttpAnswer answer;
  const auto library = CurlLibrary::get();
  if (!library) {
    ADD_FAILURE() << library.error().message;
    return answer;
  }
  const CurlLibrary& http = **library;
  CurlHandle curl = http.easy();
  http.easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  http.easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    http.easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  }
  http.easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  http.easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  http.easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
      });
  http.easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  if (http.easy_perform(curl.get()) == CURLE_OK) {
    http.easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  }
  return answer;
}

std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("KELO_TEST_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  // Compiled from the build folder, so a relative __FILE__ starts there (the test binary lies in
  // its tests/ folder).
  std::filesystem::path file(__FILE__);
  if (file.is_relative()) {
    file = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / file;
  }
  return file.lexically_normal().parent_path().parent_path().parent_path();
}

/// The loopback test relay of the integration tests, as a child process on a free port.
class RelayChild {
 public:
  explicit RelayChild(double stream_seconds = 30) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    std::string python = "/usr/bin/python3";
    std::string script = (source_dir() / "tests/integration/ntfy_relay.py").string();
    const std::string stream_value = std::to_string(stream_seconds);
    const char* argv[] = {
        python.c_str(),       script.c_str(),        "--port", "0",    "--stream-seconds",
        stream_value.c_str(), "--keepalive-seconds", "0.3",    nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The relay must not outlive a test binary that crashed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    ::close(out[0]);
    url_ = "http://127.0.0.1:" + line;
  }
  ~RelayChild() { end(); }
  /// Kills the relay; its port then refuses connections.
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  RelayChild(const RelayChild&) = delete;
  RelayChild& operator=(const RelayChild&) = delete;

  bool running() const { return pid_ > 0 && url_.size() > std::string("http://127.0.0.1:").size(); }
  const std::string& url() const { return url_; }

  /// Publishes `body` to `topic`; returns the relay's id for it.
  std::string publish(const std::string& topic, const std::string& body) const {
    auto answer = parse_json(http("POST", url_ + "/" + topic, body).body);
    return answer ? json_string(*answer, "id").value_or("") : "";
  }
  void fail_next(std::string_view mode, int count) const {
    http("POST", fmt::format("{}/_relay/fail?mode={}&count={}", url_, mode, count));
  }
  /// The requests made to `topic`'s stream or publish address, oldest first.
  std::vector<Json> requests() const {
    auto log = parse_json(http("GET", url_ + "/_relay/log").body);
    std::vector<Json> kept;
    for (const Json& entry : log.value_or(Json::array())) {
      if (!json_string(entry, "path").value_or("").starts_with("/_relay")) {
        kept.push_back(entry);
      }
    }
    return kept;
  }
  std::vector<Json> subscriptions() const {
    std::vector<Json> gets;
    for (Json& entry : requests()) {
      if (entry["method"] == "GET") {
        gets.push_back(std::move(entry));
      }
    }
    return gets;
  }
  Json messages(const std::string& topic) const {
    return parse_json(http("GET", url_ + "/_relay/messages?topic=" + topic).body)
        .value_or(Json::array());
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

/// The phone's side: seals commands for the relay and opens Kelo's replies.
struct TestPhone {
  PhoneKey key{};
  PhoneTopics topics;
  const RelayChild& relay;

  explicit TestPhone(const RelayChild& to, std::uint8_t seed = 1)
      : key(make_key(seed)), topics(phone_topics(key)), relay(to) {}

  static PhoneKey make_key(std::uint8_t seed) {
    PhoneKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) {
      k[i] = static_cast<std::uint8_t>(seed * 31 + i);
    }
    return k;
  }
  std::string key_text() const { return base64url_encode(key); }

  std::string seal(const Json& command) const {
    return seal_message(key, topics.command, command.dump()).value_or("");
  }
  /// Posts a command with a fresh id; returns the id.
  std::string send(std::string_view cmd, Json args = Json::object()) const {
    static std::atomic<int> counter{0};
    const std::string id = fmt::format("{}-{}-{}", cmd, ::getpid(), counter++);
    relay.publish(topics.command,
                  seal(Json{{"n", id}, {"t", unix_now()}, {"cmd", cmd}, {"args", args}}));
    return id;
  }
  /// Every reply that opens with this phone's key, oldest first.
  std::vector<Json> replies() const {
    std::vector<Json> opened;
    for (const Json& message : relay.messages(topics.reply)) {
      auto plain = open_message(key, topics.reply, json_string(message, "message").value_or(""));
      if (auto parsed = plain ? parse_json(*plain) : std::nullopt) {
        opened.push_back(std::move(*parsed));
      }
    }
    return opened;
  }
  std::optional<Json> reply_to(const std::string& id) const {
    std::optional<Json> found;
    eventually([&] {
      for (Json& reply : replies()) {
        if (json_string(reply, "re") == id) {
          found = std::move(reply);
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

/// The app's side of the link: records what the phone thread asks and reports, and answers from
/// a table. Its `alive` token lives exactly as long as the thread holds the link.
class FakeApp {
 public:
  std::map<std::string, EngineAnswer> answers;
  /// Runs on the phone thread before each answer.
  std::function<void()> before_answer;

  PhoneLink link() {
    auto token = std::make_shared<int>(0);
    alive_ = token;
    return PhoneLink{
        .ask =
            [this, token](std::string command, Json arguments) {
              if (before_answer) {
                before_answer();
              }
              std::array<char, 16> name{};
              ::pthread_getname_np(::pthread_self(), name.data(), name.size());
              std::lock_guard lock(mutex_);
              thread_names_.emplace(name.data());
              asks_.emplace_back(command, std::move(arguments));
              auto found = answers.find(command);
              return found != answers.end() ? found->second : EngineAnswer(Json{{"ok", true}});
            },
        .status =
            [this, token](std::optional<std::string> text) {
              std::lock_guard lock(mutex_);
              statuses_.push_back(std::move(text));
            },
    };
  }

  bool thread_ended() const { return alive_.expired(); }
  std::set<std::string> thread_names() const {
    std::lock_guard lock(mutex_);
    return thread_names_;
  }
  std::vector<std::pair<std::string, Json>> asks() const {
    std::lock_guard lock(mutex_);
    return asks_;
  }
  std::vector<std::optional<std::string>> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> asks_;
  std::vector<std::optional<std::string>> statuses_;
  std::set<std::string> thread_names_;
  std::weak_ptr<int> alive_;
};

// Short waits so a test sees several subscriptions and back-offs.
constexpr PhoneTiming kQuick{.connect_timeout = 5s,
                             .subscription_timeout = 20s,
                             .first_back_off = 1s,
                             .longest_back_off = 2s};

class PhoneThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_.running()); }
  void TearDown() override {
    for (auto& stop : stops_) {
      stop->request();
    }
    // The relay goes with the fixture: let the threads notice their flags first.
    for (auto* app : {&app_, &second_app_}) {
      EXPECT_TRUE(eventually([&] { return app->thread_ended(); }));
    }
  }

  void save(const std::string& server, bool enabled = true, std::string key = "",
            std::string panel_url = "https://kelo.example/panel.html") {
    ASSERT_TRUE(save_remote_record(
        folder_.path(),
        RemoteRecord{enabled, key.empty() ? phone_.key_text() : key, server, panel_url}));
  }
  StopFlag start(FakeApp& app, PhoneTiming timing = kQuick) {
    auto stop = start_phone_thread(folder_.path(), app.link(), timing, memories_);
    EXPECT_TRUE(stop);
    if (!stop) {
      auto stopped = std::make_shared<PhoneStop>();
      stopped->request();
      return stopped;
    }
    stops_.push_back(*stop);
    return *stop;
  }
  bool subscribed(const FakeApp& app, std::size_t opens = 1) const {
    return eventually([&] {
      std::size_t seen = 0;
      for (const auto& status : app.statuses()) {
        seen += status ? 0 : 1;
      }
      return seen >= opens;
    });
  }

  RelayChild relay_;
  TestPhone phone_{relay_};
  TempDir folder_;
  // Declared before the apps, so it outlives the threads TearDown waits for.
  CheckMemories memories_;
  FakeApp app_;
  FakeApp second_app_;
  std::vector<StopFlag> stops_;
};

TEST(RefusedServer, HttpsOrLoopbackHttpOnly) {
  struct Case {
    std::string_view server;
    bool allowed;
  };
  const Case cases[] = {
      {"https://ntfy.sh", true},
      {"HTTPS://relay.example:8443/base", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.200.3.4/", true},
      {"http://localhost", true},
      {"http://LocalHost:2586/", true},
      {"http://[::1]:8080", true},
      {"http://user@127.0.0.1:80", true},
      {"http://ntfy.sh", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1@example.com", false},
      {"http://[::2]", false},
      {"http://[::1]x", false},
      {"http://[::1", false},
      {"ftp://127.0.0.1", false},
      {"ntfy.sh", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!refused_server(c.server).has_value(), c.allowed) << c.server;
  }
  EXPECT_EQ(refused_server("http://ntfy.sh"),
            "Phone control needs an https relay; http://ntfy.sh isn't one");
}

TEST_F(PhoneThreadTest, StartsOnlyWhenEnabledWithAWholeKey) {
  save(relay_.url(), /*enabled=*/false);
  EXPECT_FALSE(start_phone_thread(folder_.path(), app_.link(), kQuick, memories_));
  save(relay_.url(), true, phone_.key_text().substr(0, 42));
  EXPECT_FALSE(start_phone_thread(folder_.path(), app_.link(), kQuick, memories_));
  // Without a phone page address no phone can be paired: the relay is not asked.
  save(relay_.url(), true, "", "");
  EXPECT_FALSE(start_phone_thread(folder_.path(), app_.link(), kQuick, memories_));
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(PhoneThreadTest, RefusedServerShowsWhyAndEnds) {
  save("http://relay.example");
  start(app_);
  EXPECT_TRUE(eventually([&] { return app_.thread_ended(); }));
  EXPECT_EQ(app_.statuses(),
            (std::vector<std::optional<std::string>>{
                "Phone control needs an https relay; http://relay.example isn't one"}));
}

TEST_F(PhoneThreadTest, CommandsRunAndEveryReplyCarriesReAndT) {
  app_.answers.emplace("mode", EngineAnswer(Json{{"ok", true}, {"panel", {{"mode", "always"}}}}));
  app_.answers.emplace("release", std::unexpected(EngineSilence::busy));
  app_.answers.emplace("watch", std::unexpected(EngineSilence::quitting));
  save(relay_.url());
  start(app_);
  ASSERT_TRUE(subscribed(app_));

  // Sealed with another key or for the reply topic: dropped without a word.
  TestPhone stranger(relay_, 9);
  relay_.publish(phone_.topics.command,
                 stranger.seal(Json{{"n", "s1"}, {"t", unix_now()}, {"cmd", "mode"}}));
  relay_.publish(phone_.topics.command,
                 seal_message(phone_.key, phone_.topics.reply,
                              Json{{"n", "s2"}, {"t", unix_now()}, {"cmd", "mode"}}.dump())
                     .value_or(""));
  const std::uint64_t before = unix_now();
  const std::string mode = phone_.send("mode", Json{{"mode", "always"}});
  const std::string busy = phone_.send("release");
  const std::string quitting = phone_.send("watch");
  const std::string quit = phone_.send("quit");

  auto reply = phone_.reply_to(mode);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["panel"]["mode"], "always");
  EXPECT_GE((*reply)["t"].get<std::uint64_t>(), before);
  EXPECT_LE((*reply)["t"].get<std::uint64_t>(), unix_now());
  struct Expected {
    std::string id;
    std::string error;
  };
  for (const auto& [id, error] :
       {Expected{busy, "Kelo is busy"}, Expected{quitting, "Kelo is quitting"},
        Expected{quit, "quit isn't allowed from the phone"}}) {
    auto refused = phone_.reply_to(id);
    ASSERT_TRUE(refused) << id;
    EXPECT_EQ(refused->dump(),
              Json({{"ok", false}, {"error", error}, {"re", id}, {"t", (*refused)["t"]}}).dump());
  }
  // Messages are handled in order, so the strangers' were handled before these replies.
  EXPECT_EQ(phone_.replies().size(), 4u);
  EXPECT_EQ(relay_.messages(phone_.topics.reply).size(), 4u);
  const auto asks = app_.asks();
  ASSERT_EQ(asks.size(), 3u);
  EXPECT_EQ(asks[0], (std::pair<std::string, Json>{"mode", Json{{"mode", "always"}}}));
  EXPECT_EQ(app_.thread_names(), std::set<std::string>{"kelo-remote"});
  // The phone posts to the command topic; Kelo only to the reply topic.
  std::size_t kelo_posts = 0;
  for (const Json& request : relay_.requests()) {
    if (request["method"] == "POST" && request["path"] != "/" + phone_.topics.command) {
      EXPECT_EQ(request["path"], "/" + phone_.topics.reply);
      EXPECT_EQ(request["headers"]["cache"], "yes");
      ++kelo_posts;
    }
  }
  EXPECT_EQ(kelo_posts, 4u);
}

TEST_F(PhoneThreadTest, RelayTroubleShowsAndClearsOnRecovery) {
  relay_.fail_next("500", 1);
  relay_.fail_next("html", 1);
  save(relay_.url());
  start(app_);
  ASSERT_TRUE(subscribed(app_));
  const auto statuses = app_.statuses();
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], fmt::format("Couldn't reach {}: HTTP 500", relay_.url()));
  EXPECT_EQ(statuses[1],
            fmt::format("{} didn't answer like a relay (a Wi-Fi sign-in page or proxy in the way?)",
                        relay_.url()));
  EXPECT_EQ(statuses[2], std::nullopt);
  EXPECT_EQ(relay_.subscriptions().size(), 3u);
}

TEST_F(PhoneThreadTest, UnreachableRelayRetriesWithItsError) {
  // A port nothing listens on: take one from a relay that is gone.
  std::string dead_url;
  {
    RelayChild gone;
    dead_url = gone.url();
  }
  save(dead_url);
  start(app_);
  ASSERT_TRUE(eventually([&] { return app_.statuses().size() >= 2; }));
  for (const auto& status : app_.statuses()) {
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with(fmt::format("Couldn't reach {}: ", dead_url))) << *status;
  }
}

TEST_F(PhoneThreadTest, AFailedReplyShowsOnTheStatusLine) {
  save(relay_.url());
  // The relay goes away while the engine works on the command, so the reply cannot be posted.
  app_.before_answer = [&] { relay_.end(); };
  start(app_, PhoneTiming{.connect_timeout = 5s,
                          .subscription_timeout = 20s,
                          .first_back_off = 120s,
                          .longest_back_off = 120s});
  ASSERT_TRUE(subscribed(app_));
  phone_.send("panel");
  // The failed post, then the subscription that follows at once; then the long back-off.
  ASSERT_TRUE(eventually([&] { return app_.statuses().size() >= 3; }));
  const auto statuses = app_.statuses();
  ASSERT_EQ(statuses.size(), 3u);
  for (std::size_t i = 1; i < statuses.size(); ++i) {
    ASSERT_TRUE(statuses[i]);
    EXPECT_TRUE(statuses[i]->starts_with(fmt::format("Couldn't reach {}: ", relay_.url())))
        << *statuses[i];
  }
}

TEST_F(PhoneThreadTest, CursorComesOnlyFromMessagesAndServerSlashesAreDropped) {
  // This relay closes each stream after a few seconds, with open and keep-alive events (fresh
  // ids each) in it, so the thread subscribes again and again.
  RelayChild short_streams(4);
  ASSERT_TRUE(short_streams.running());
  TestPhone phone(short_streams);
  // A cursor holding a dash is no cursor.
  std::ofstream(folder_ / kRemoteCursorFile) << "abc-def";
  save(short_streams.url() + "//");
  start(app_);
  ASSERT_TRUE(subscribed(app_));
  const std::string id = phone.send("panel");
  ASSERT_TRUE(phone.reply_to(id));
  const std::string message_id = short_streams.messages(phone.topics.command).at(0)["id"];
  // Every later subscription resumes after the message, whatever ids came after it.
  ASSERT_TRUE(subscribed(app_, 3));
  EXPECT_EQ(read_file(folder_ / kRemoteCursorFile), message_id);
  const auto gets = short_streams.subscriptions();
  ASSERT_GE(gets.size(), 3u);
  // Before any message, the relay is asked for what came since the thread began.
  const std::string first_query = gets[0]["query"];
  ASSERT_TRUE(first_query.starts_with("since=")) << first_query;
  EXPECT_LE(std::stoull(first_query.substr(6)), unix_now());
  EXPECT_GE(std::stoull(first_query.substr(6)) + 60, unix_now());
  for (std::size_t i = 0; i < gets.size(); ++i) {
    EXPECT_EQ(gets[i]["path"], "/" + phone.topics.command + "/json") << i;
    if (i > 0) {
      EXPECT_EQ(gets[i]["query"], "since=" + message_id) << i;
    }
  }
  EXPECT_EQ(app_.asks().size(), 1u);
  const auto posts = short_streams.requests();
  EXPECT_EQ(std::ranges::count_if(posts,
                                  [&](const Json& request) {
                                    return request["method"] == "POST" &&
                                           request["path"] == "/" + phone.topics.reply;
                                  }),
            1);
}

TEST_F(PhoneThreadTest, SameSealedMessageRunsOnceAcrossRestarts) {
  save(relay_.url());
  StopFlag first = start(app_);
  ASSERT_TRUE(subscribed(app_));
  const std::string sealed = phone_.seal(
      Json{{"n", "once-" + std::to_string(::getpid())}, {"t", unix_now()}, {"cmd", "panel"}});
  relay_.publish(phone_.topics.command, sealed);
  ASSERT_TRUE(eventually([&] { return phone_.replies().size() == 1; }));
  const std::string message_id = relay_.messages(phone_.topics.command).at(0)["id"];

  // Stopping ends the thread even in the middle of a subscription.
  first->request();
  ASSERT_TRUE(eventually([&] { return app_.thread_ended(); }));

  start(second_app_);
  ASSERT_TRUE(subscribed(second_app_));
  const auto gets = relay_.subscriptions();
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets.back()["query"], "since=" + message_id);
  relay_.publish(phone_.topics.command, sealed);
  const std::string later = phone_.send("panel");
  ASSERT_TRUE(phone_.reply_to(later));
  EXPECT_EQ(phone_.replies().size(), 2u);
  EXPECT_EQ(app_.asks().size(), 1u);
  EXPECT_EQ(second_app_.asks().size(), 1u);
}

TEST_F(PhoneThreadTest, StopEndsABackOffWait) {
  relay_.fail_next("500", 100);
  save(relay_.url());
  // A wait far longer than the test's patience: only the stop flag can end it.
  StopFlag stop = start(app_, PhoneTiming{.connect_timeout = 5s,
                                          .subscription_timeout = 20s,
                                          .first_back_off = 120s,
                                          .longest_back_off = 120s});
  ASSERT_TRUE(eventually([&] { return !app_.statuses().empty(); }));
  stop->request();
  EXPECT_TRUE(eventually([&] { return app_.thread_ended(); }, 10s));
  EXPECT_EQ(relay_.subscriptions().size(), 1u);
}

}  // namespace
}  // namespace kelo
