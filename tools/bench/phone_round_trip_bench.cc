// Time of one phone command through the loopback test relay: the phone seals and publishes a
// command, the phone thread receives it on its subscription, screens it, asks the app (here a
// link that answers at once, so the engine's own work is not in the figure), seals the reply and
// posts it, and the phone sees it on the reply topic's stream. This is the part of a phone's
// round trip that Kelo and the relay protocol add; a real relay adds its network distance twice.
// The second benchmark measures the thread's CPU time while it waits for commands.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/kelo_folder.h"
#include "remote/phone_crypto.h"
#include "remote/phone_thread.h"
#include "remote/relay_stream.h"
#include "remote/remote_record.h"
#include "remote/screening.h"
#include "util/curl_library.h"

namespace {

using namespace std::chrono_literals;

std::filesystem::path source_dir() {
  // Built from the build folder: a relative __FILE__ starts there, beside this binary's bin/.
  std::filesystem::path file(__FILE__);
  if (file.is_relative()) {
    file = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / file;
  }
  return file.lexically_normal().parent_path().parent_path().parent_path();
}

/// The test relay as a child process; its port is the first line it prints.
struct Relay {
  pid_t pid = -1;
  std::string url;

  Relay() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    const std::string script = (source_dir() / "tests/integration/ntfy_relay.py").string();
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "--port", "0",
                          "--stream-seconds", "600",          nullptr};
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string port;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
      port.push_back(c);
    }
    ::close(out[0]);
    if (!port.empty()) {
      url = "http://127.0.0.1:" + port;
    }
  }
  ~Relay() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// libcurl, once each benchmark has checked that it loads.
const kelo::CurlLibrary& http() {
  return **kelo::CurlLibrary::get();
}

bool publish(const std::string& url, const std::string& body) {
  kelo::CurlHandle curl = http().easy();
  http().easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  http().easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  http().easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  http().easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  http().easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  return http().easy_perform(curl.get()) == CURLE_OK;
}

/// Follows the reply topic's stream as the phone page does and collects the ids it answers.
class ReplyFollower {
 public:
  ReplyFollower(std::string url, const kelo::PhoneKey& key, std::string topic)
      : key_(key),
        topic_(std::move(topic)),
        thread_([this, url = std::move(url)] { follow(url); }) {}
  ~ReplyFollower() {
    done_ = true;
    thread_.join();
  }

  bool wait_for(const std::string& id) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 10s, [&] { return answered_.contains(id); });
  }

 private:
  void follow(const std::string& url) {
    while (!done_) {
      kelo::CurlHandle curl = http().easy();
      kelo::LineSplitter lines(1 << 20);
      auto on_body = [&](std::string_view piece) {
        lines.feed(piece, [&](std::string_view line) {
          auto event = kelo::parse_json(line);
          auto sealed = event ? kelo::json_string(*event, "message") : std::nullopt;
          auto plain = sealed ? kelo::open_message(key_, topic_, *sealed) : std::nullopt;
          auto reply = plain ? kelo::parse_json(*plain) : std::nullopt;
          if (auto id = reply ? kelo::json_string(*reply, "re") : std::nullopt) {
            std::lock_guard lock(mutex_);
            answered_.insert(*id);
            arrived_.notify_all();
          }
          return true;
        });
      };
      using Body = decltype(on_body);
      http().easy_setopt(curl.get(), CURLOPT_URL, (url + "/" + topic_ + "/json").c_str());
      http().easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
      http().easy_setopt(
          curl.get(), CURLOPT_WRITEFUNCTION,
          +[](char* data, size_t size, size_t count, void* user) {
            (*static_cast<Body*>(user))(std::string_view(data, size * count));
            return size * count;
          });
      http().easy_setopt(curl.get(), CURLOPT_WRITEDATA, &on_body);
      http().easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
      http().easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &done_);
      http().easy_setopt(
          curl.get(), CURLOPT_XFERINFOFUNCTION,
          +[](void* done, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
            return static_cast<std::atomic<bool>*>(done)->load() ? 1 : 0;
          });
      http().easy_perform(curl.get());
    }
  }

  kelo::PhoneKey key_;
  std::string topic_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::set<std::string> answered_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

/// A phone thread paired with a fresh key in a folder of its own, whose engine answers at once;
/// stopped and its folder removed at the end. Its check memories are its own, so a benchmark can
/// lift the rate limit of 30 commands a minute.
class PairedThread {
 public:
  explicit PairedThread(const std::string& relay_url) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    (void)kelo::fill_random(key);
    topics = kelo::phone_topics(key);
    (void)kelo::save_remote_record(folder_, {true, kelo::base64url_encode(key), relay_url, ""});
    kelo::PhoneLink link{
        .ask =
            [](std::string, kelo::Json) {
              return kelo::EngineAnswer(kelo::Json{{"ok", true}});
            },
        .status = [](std::optional<std::string>) {},
    };
    stop_ = kelo::start_phone_thread(folder_, link, {}, memories);
  }
  ~PairedThread() {
    if (stop_) {
      (*stop_)->request();
    }
    // The thread notices its flag within a second; the relay and folder outlive that.
    std::this_thread::sleep_for(1500ms);
    std::filesystem::remove_all(folder_);
  }
  PairedThread(const PairedThread&) = delete;
  PairedThread& operator=(const PairedThread&) = delete;

  kelo::PhoneKey key{};
  kelo::PhoneTopics topics;
  kelo::CheckMemories memories;

 private:
  std::filesystem::path folder_;
  std::optional<kelo::StopFlag> stop_;
};

void BM_PhoneCommandRoundTrip(benchmark::State& state) {
  if (!kelo::CurlLibrary::get()) {
    state.SkipWithError("libcurl can't be loaded");
    return;
  }
  Relay relay;
  if (relay.url.empty()) {
    state.SkipWithError("the test relay did not start");
    return;
  }
  PairedThread paired(relay.url);
  ReplyFollower follower(relay.url, paired.key, paired.topics.reply);
  std::this_thread::sleep_for(500ms);

  int sent = 0;
  for (auto _ : state) {
    const std::string id = "b" + std::to_string(sent++);
    const auto command = kelo::Json{
        {"n", id}, {"t", static_cast<std::uint64_t>(std::time(nullptr))}, {"cmd", "panel"}};
    auto sealed = kelo::seal_message(paired.key, paired.topics.command, command.dump());
    if (!sealed || !publish(relay.url + "/" + paired.topics.command, *sealed) ||
        !follower.wait_for(id)) {
      state.SkipWithError("no reply within 10 s");
      break;
    }
    // Stay under 30 accepted commands a minute by forgetting the earlier ones' times.
    paired.memories.lock()->accept_times.clear();
  }
}
BENCHMARK(BM_PhoneCommandRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

// The phone thread's cost while nothing happens: subscribed, the relay sending a keep-alive
// every 5 seconds. Reported as CPU time of the whole process per second of waiting (counter
// `cpu_ms_per_s`); nothing else runs in it meanwhile.
void BM_PhoneThreadIdle(benchmark::State& state) {
  if (!kelo::CurlLibrary::get()) {
    state.SkipWithError("libcurl can't be loaded");
    return;
  }
  Relay relay;
  if (relay.url.empty()) {
    state.SkipWithError("the test relay did not start");
    return;
  }
  const PairedThread paired(relay.url);
  std::this_thread::sleep_for(1s);
  auto cpu_seconds = [] {
    timespec used{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
  };
  const double before = cpu_seconds();
  const auto waited = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    std::this_thread::sleep_for(waited);
  }
  state.counters["cpu_ms_per_s"] =
      (cpu_seconds() - before) * 1000.0 / static_cast<double>(waited.count());
}
BENCHMARK(BM_PhoneThreadIdle)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
