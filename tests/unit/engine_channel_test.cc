#include "app/engine_channel.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "util/unique_fd.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

TEST(EngineChannel, AnEmptyChannelWaitsUntilTheDeadline) {
  EngineChannel channel;
  EXPECT_FALSE(channel.receive_until(std::chrono::steady_clock::now() + 10ms));
}

TEST(EngineChannel, AWakeEndsTheWaitWithoutAMessageOnce) {
  EngineChannel channel;
  std::jthread waker([&channel] { channel.wake(); });
  // Without the wake this would wait an hour (and the test would time out).
  EXPECT_FALSE(channel.receive_until(std::chrono::steady_clock::now() + 1h));
  waker.join();
  channel.send(QuitMessage{});
  const auto message = channel.receive_until(std::chrono::steady_clock::now() + 1h);
  ASSERT_TRUE(message);
  EXPECT_TRUE(std::holds_alternative<QuitMessage>(*message));
  EXPECT_FALSE(channel.receive_until(std::chrono::steady_clock::now()));
}

TEST(EngineChannel, ADescriptorWithSomethingToReadEndsTheWaitToo) {
  EngineChannel channel;
  ASSERT_TRUE(channel.waits_on_descriptors());
  UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(event);
  // Nothing to read: the deadline ends the wait.
  EXPECT_FALSE(channel.receive_until(std::chrono::steady_clock::now() + 10ms, event.get()));
  std::jthread writer([&event] {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(event.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  // Without the descriptor this would wait an hour (and the test would time out).
  EXPECT_FALSE(channel.receive_until(std::chrono::steady_clock::now() + 1h, event.get()));
  writer.join();
  // A message queued meanwhile is still handed out first.
  channel.send(QuitMessage{});
  EXPECT_TRUE(channel.receive_until(std::chrono::steady_clock::now() + 1h, event.get()));
}

/// Several senders at once, as the main thread and a phone thread are: nothing is lost and each
/// sender's messages arrive in the order it sent them.
TEST(EngineChannel, MessagesFromManySendersArriveEachInTheirOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  EngineChannel channel;
  std::vector<std::jthread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&channel, sender] {
      for (int i = 0; i < kEach; ++i) {
        channel.send(
            MenuMessage{MenuCommand{.text = std::to_string(sender) + ":" + std::to_string(i)}});
      }
    });
  }
  std::vector<int> next(kSenders, 0);
  for (int received = 0; received < kSenders * kEach; ++received) {
    auto message = channel.receive_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(message);
    const std::string text = std::get<MenuMessage>(*message).command.text;
    const int sender = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[sender]++);
  }
  EXPECT_FALSE(channel.receive_until(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace kelo
