// The request channel over many round trips: the real engine loop on its own thread, woken by
// the real request watch, answering `kelo`'s real request client through the request and reply
// folders, must leave no descriptor and no memory behind.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/engine_loop.h"
#include "engine_fixture.h"
#include "ipc/request_client.h"
#include "ipc/request_watch.h"
#include "util/files.h"
#include "util/time_text.h"

namespace kelo::testing {
namespace {

using namespace std::chrono_literals;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

/// The resident set size in KiB, from /proc/self/status.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// AddressSanitizer keeps freed memory in quarantine and ThreadSanitizer keeps its own records of
// memory and threads, so under them the resident size says little about the code; there the
// descriptors are still counted, and AddressSanitizer's leak checker judges memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

class ChannelLeakTest : public EngineFixture {
 protected:
  void SetUp() override {
    start();
    EngineLoopHooks hooks;
    hooks.wall_now = [] { return unix_now(); };
    hooks.wait = 50ms;
    hooks.scan = [](ProcessSnapshot) { return std::optional<ProcessSnapshot>(ProcessSnapshot{}); };
    hooks.deliver = [](std::vector<Notice>, const std::string&) {};
    hooks.phone.start = [](const std::filesystem::path&, PhoneLink) {
      return std::optional<StopFlag>();
    };
    hooks.phone.open = [](const std::vector<std::string>&) -> Result<void> { return {}; };
    AutoApprovePaths paths{dir / "claude-settings.json", std::nullopt, dir / "auto-approve.json"};
    watch = RequestWatch::start(dir.path());
    ASSERT_NE(watch, nullptr);
    hooks.requests_descriptor = watch->descriptor();
    hooks.requests_arrived = [this] { return watch->take_arrivals(); };
    loop = std::make_unique<EngineLoop>(
        *engine, AutoApproveSwitch(paths), channel, cell, [](UiEvent) {}, quit_signal,
        std::move(hooks));
    // The first pass writes the heartbeat that tells the client the app is running.
    ASSERT_TRUE(loop->pass());
    run_engine();
  }

  void TearDown() override {
    if (!engine_thread.joinable()) {
      run_engine();
    }
    quit_signal = true;
    channel.wake();
    engine_thread = {};
    watch.reset();
  }

  void run_engine() {
    engine_thread = std::jthread([this](const std::stop_token& stop) {
      while (!stop.stop_requested() && loop->pass()) {
      }
    });
  }

  /// Stops the engine thread between two passes, so that a descriptor it holds only during a
  /// pass (the request folder while it is listed) is not counted.
  void pause_engine() {
    engine_thread.request_stop();
    channel.wake();
    engine_thread.join();
  }

  /// `count` status requests, each answered before the next is sent.
  void round_trips(int count) {
    for (int sent = 0; sent < count; ++sent) {
      auto reply = send_request(dir.path(), "status", Json::object(), 10s);
      ASSERT_TRUE(reply) << "request " << sent << ": " << reply.error().message;
      ASSERT_EQ((*reply)["ok"], true) << reply->dump();
    }
  }

  EngineChannel channel;
  MenuViewCell cell;
  std::atomic<bool> quit_signal{false};
  std::unique_ptr<EngineLoop> loop;
  std::unique_ptr<RequestWatch> watch;
  std::jthread engine_thread;
};

TEST_F(ChannelLeakTest, AThousandRequestsLeaveNoDescriptorOrMemoryBehind) {
  round_trips(100);  // the allocator's free lists and the folders' first entries
  // From its second tick on, the heartbeat keeps its spare file open too.
  const std::filesystem::path spare = atomic_temp_path(dir / "alive", ::getpid());
  for (int look = 0; look < 1000 && !std::filesystem::exists(spare); ++look) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(spare));
  pause_engine();
  const std::size_t descriptors = open_descriptors();
  const long resident = resident_kib();
  ASSERT_GT(resident, 0);
  run_engine();

  round_trips(1000);

  pause_engine();
  EXPECT_EQ(open_descriptors(), descriptors);
  const long grown = resident_kib() - resident;
  RecordProperty("resident_growth_kib", std::to_string(grown));
  if (kResidentSizeMeaningful) {
    // 1 MiB over 1,000 round trips would be about a kilobyte kept per request.
    EXPECT_LE(grown, 1024);
  }
  // Nothing is left in the channel's folders either.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "requests"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "replies"));
}

}  // namespace
}  // namespace kelo::testing
