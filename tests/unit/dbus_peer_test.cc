// The D-Bus layer against a real sd-bus peer on a socket pair: what goes on the wire and what
// comes back, without a bus daemon.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/dbus/bus.h"
#include "util/dbus/slot.h"
#include "util/dbus/writer.h"

namespace kelo::dbus {
namespace {

constexpr Address kPeer{"org.example.Peer", "/org/example/Peer", "org.example.Peer"};

// Reads an "a(sv)" whose values are all "t" into "name=value;..." text.
std::string describe_unit_properties(sd_bus_message* call) {
  std::string text;
  if (sd_bus_message_enter_container(call, 'a', "(sv)") < 0) {
    return "bad array";
  }
  // Entering gives 0 at the end of the array, which ends the loop. Each struct must be left again
  // before the next one can be entered.
  while (sd_bus_message_enter_container(call, 'r', "sv") > 0) {
    const char* name = nullptr;
    std::uint64_t value = 0;
    if (sd_bus_message_read(call, "s", &name) < 0 ||
        sd_bus_message_read(call, "v", "t", &value) < 0) {
      return "bad entry";
    }
    sd_bus_message_exit_container(call);
    text += std::string(name) + "=" + std::to_string(value) + ";";
  }
  sd_bus_message_exit_container(call);
  return text;
}

// Plays the whole service: a filter that sees each incoming message and picks the reply by member
// name. Returning 0 at the end leaves a message to sd-bus's own handling.
int answer(sd_bus_message* call, void*, sd_bus_error*) {
  if (sd_bus_message_is_method_call(call, nullptr, "SetUnitProperties")) {
    const char* unit = nullptr;
    int runtime = 0;
    // Reads just the first two arguments, so the read position stops at the array that
    // describe_unit_properties() goes on with. sd-bus stores a "b" through an int pointer, hence
    // the int.
    sd_bus_message_read(call, "sb", &unit, &runtime);
    const std::string text =
        std::string(unit) + (runtime ? " runtime " : " saved ") + describe_unit_properties(call);
    return sd_bus_reply_method_return(call, "s", text.c_str());
  }
  if (sd_bus_message_is_method_call(call, nullptr, "Inhibit")) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
      return -errno;
    }
    const int r = sd_bus_reply_method_return(call, "h", pipe_ends[1]);  // the reply dups it
    ::close(pipe_ends[1]);
    ::close(pipe_ends[0]);
    return r;
  }
  if (sd_bus_message_is_method_call(call, nullptr, "Cookie")) {
    // The arguments aren't looked at, so tests may send some along and still get 4242.
    return sd_bus_reply_method_return(call, "u", 4242u);
  }
  if (sd_bus_message_is_method_call(call, nullptr, "Refuse")) {
    return sd_bus_reply_method_errorf(call, "org.example.Refused", "Not today: %s", "busy");
  }
  if (sd_bus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "Get")) {
    const char* interface = nullptr;
    const char* name = nullptr;
    sd_bus_message_read(call, "ss", &interface, &name);
    const std::string wanted(name);
    if (wanted == "Flag") {
      return sd_bus_reply_method_return(call, "v", "b", 1);
    }
    if (wanted == "Text") {
      return sd_bus_reply_method_return(call, "v", "s", "caf\xC3\xA9");
    }
    if (wanted == "Big") {
      // Bit 40 doesn't fit in 32 bits, so a value cut short on the way would show.
      return sd_bus_reply_method_return(call, "v", "t", std::uint64_t{1} << 40);
    }
    if (wanted == "Path") {
      return sd_bus_reply_method_return(call, "v", "o", "/a/b");
    }
    if (wanted == "List") {
      return sd_bus_reply_method_return(call, "v", "as", 2, "x", "y");
    }
    return sd_bus_reply_method_errorf(call, "org.example.UnknownProperty", "no %s", name);
  }
  if (sd_bus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "Set")) {
    const char* interface = nullptr;
    const char* name = nullptr;
    int32_t value = 0;
    // Reading the variant as "i" fails for another content type: an unsigned 3 gets "not an
    // int32", while a signed 0 passes here and meets the range check below.
    if (sd_bus_message_read(call, "ssv", &interface, &name, "i", &value) < 0) {
      return sd_bus_reply_method_errorf(call, "org.example.WrongType", "not an int32");
    }
    return value == 3 ? sd_bus_reply_method_return(call, "")
                      : sd_bus_reply_method_errorf(call, "org.example.Range", "only 3");
  }
  return 0;
}

// A peer answering on one end of a socket pair, on its own thread; the other end becomes
// the `Bus` under test.
class Peer {
 public:
  // Sets up both ends before the thread starts, since the descriptors, the server role and the
  // filter have to be in place when the first message is processed. Both sides negotiate
  // descriptor passing, or an "h" could not cross. Neither start waits for the handshake; it
  // completes as the two ends process their traffic.
  Peer() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    sd_id128_t id;
    sd_id128_randomize(&id);
    sd_bus_new(&server_);
    sd_bus_set_fd(server_, ends[0], ends[0]);
    sd_bus_set_server(server_, 1, id);
    sd_bus_negotiate_fds(server_, 1);
    sd_bus_add_filter(server_, nullptr, answer, nullptr);
    EXPECT_GE(sd_bus_start(server_), 0);

    sd_bus* client = nullptr;
    sd_bus_new(&client);
    sd_bus_set_fd(client, ends[1], ends[1]);
    sd_bus_negotiate_fds(client, 1);
    EXPECT_GE(sd_bus_start(client), 0);
    client_ = Bus::adopt(client);

    // From here until the join, server_ is used by this thread alone. The client end stays with
    // the test's thread.
    thread_ = std::thread([this] {
      while (!stop_) {
        const int r = sd_bus_process(server_, nullptr);
        if (r < 0) {
          break;
        }
        if (r == 0) {
          // Waits at most 50,000 µs, so a quiet peer looks at stop_ again after about 50 ms. That
          // bounds how long the destructor's join takes.
          sd_bus_wait(server_, 50'000);
        }
      }
    });
  }
  // The thread must have ended before server_ is closed, because its loop still uses the
  // connection.
  ~Peer() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(server_);
  }

  Bus& client() { return client_; }

 private:
  sd_bus* server_ = nullptr;
  Bus client_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(DbusPeer, UnitPropertiesTravelAsAnArrayOfNamedVariants) {
  Peer peer;
  auto reply =
      peer.client().call(kPeer, "SetUnitProperties", "app-slack.scope", true,
                         PropertyList{{"CPUWeight", Value(std::uint64_t{1})},
                                      {"CPUQuotaPerSecUSec", Value(std::uint64_t{100000})}});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // The peer builds this text from what it decoded: true became " runtime ", and the two "t"
  // variants come out in the order they were listed.
  EXPECT_EQ(reply->read_string(), "app-slack.scope runtime CPUWeight=1;CPUQuotaPerSecUSec=100000;");
}

TEST(DbusPeer, DescriptorOutlivesItsReplyAndIsCloseOnExec) {
  Peer peer;
  // Declared outside the block so that it is still there once the reply has been destroyed.
  UniqueFd fd;
  {
    auto reply = peer.client().call(kPeer, "Inhibit", "sleep", "Kelo", "why", "block");
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->signature(), "h");
    auto read = reply->read_fd();
    ASSERT_TRUE(read.has_value()) << read.error().message;
    fd = std::move(*read);
  }
  ASSERT_TRUE(fd.valid());
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  // A length of 0 matters: the peer has closed the pipe's read end, so writing a real byte would
  // raise SIGPIPE.
  EXPECT_EQ(::write(fd.get(), "x", 0), 0);  // still an open descriptor after the reply died
}

TEST(DbusPeer, CookiesAndWrongTypes) {
  Peer peer;
  auto reply = peer.client().call(kPeer, "Cookie");
  ASSERT_TRUE(reply.has_value());
  auto as_text = reply->read_string();
  EXPECT_FALSE(as_text.has_value());  // a "u" is not an "s"
  // The failed read as text didn't use up the value, so it can still be read with its right type.
  EXPECT_EQ(reply->read_u32(), 4242u);
  EXPECT_FALSE(reply->read_u32().has_value());  // the body has ended
  auto cookie = peer.client().call(kPeer, "Cookie");
  EXPECT_FALSE(cookie->read_fd().has_value());
}

TEST(DbusPeer, ErrorRepliesCarryTheirText) {
  Peer peer;
  auto reply = peer.client().call(kPeer, "Refuse", std::uint32_t{1});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message, "Not today: busy");
}

TEST(DbusPeer, PropertiesOfEveryShape) {
  Peer peer;
  Bus& bus = peer.client();
  EXPECT_EQ(bus.get_property(kPeer, "Flag"), Value(true));
  EXPECT_EQ(bus.get_property(kPeer, "Text"), Value(std::string("caf\xC3\xA9")));
  EXPECT_EQ(bus.get_property(kPeer, "Big"), Value(std::uint64_t{1} << 40));
  // For a type without a kind of its own the result is compared by signature; the path "/a/b"
  // itself plays no part.
  EXPECT_EQ(bus.get_property(kPeer, "Path"), Value(OtherValue{"o"}));
  EXPECT_EQ(bus.get_property(kPeer, "List"), Value(OtherValue{"as"}));
  auto missing = bus.get_property(kPeer, "Missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no Missing");

  EXPECT_TRUE(bus.set_property(kPeer, "Mode", Value(std::int32_t{3})).has_value());
  EXPECT_EQ(bus.set_property(kPeer, "Mode", Value(std::uint32_t{3})).error().message,
            "not an int32");
  EXPECT_EQ(bus.set_property(kPeer, "Mode", Value(std::int32_t{0})).error().message, "only 3");
  EXPECT_FALSE(bus.set_property(kPeer, "Mode", Value(OtherValue{"as"})).has_value());
}

TEST(DbusPeer, TextThatTheBusRefusesIsNotSent) {
  Peer peer;
  auto reply = peer.client().call(kPeer, "Cookie", std::string("a\0b", 3));
  ASSERT_FALSE(reply.has_value());
  // The refused call leaves the connection usable, and the same sort of text goes through once it
  // has been cleaned.
  EXPECT_EQ(peer.client().call(kPeer, "Cookie", bus_safe_text("bad \xFF"))->read_u32(), 4242u);
}

/// A request written by `write`; sealed and rewound, when it was written whole, so that it reads
/// as a received message does.
Message written(Bus& bus, const std::function<void(Writer&)>& write, int& status) {
  // The message is built for the peer but not sent; the tests read it back locally.
  auto message = bus.new_method_call(kPeer, "Take");
  EXPECT_TRUE(message.has_value());
  Writer writer(message->get());
  write(writer);
  status = writer.status();
  // A message left half written may have a container open, which sd-bus refuses to seal, so a
  // failed one is returned as it stands.
  if (status == 0) {
    EXPECT_GE(sd_bus_message_seal(message->get(), 1, 0), 0);
    EXPECT_GE(sd_bus_message_rewind(message->get(), 1), 0);
  }
  return std::move(*message);
}

TEST(DbusWriter, WritesNestedContainersInOrder) {
  Peer peer;
  // Starts as a failure, so the 0 expected below must have come from the writer.
  int status = -1;
  Message message = written(
      peer.client(),
      [](Writer& writer) {
        const std::vector<std::uint8_t> pixels = {1, 2, 3};
        writer.append(std::uint32_t{7})
            .open('a', "{sv}")
            .open('e', "sv")
            .append("label")
            .value(Value(std::string("Quit")))
            .close()
            .close()
            .bytes(pixels)
            .append(true)
            .append(std::int32_t{-2});
      },
      status);
  EXPECT_EQ(status, 0);
  // Traced through the steps: 7 gives "u", the dictionary "a{sv}", the pixels "ay", true "b" and
  // -2 "i".
  EXPECT_EQ(message.signature(), "ua{sv}aybi");
  EXPECT_EQ(message.read_u32(), 7u);
  ASSERT_EQ(message.enter_container('a', "{sv}"), true);
  ASSERT_EQ(message.enter_container('e', "sv"), true);
  EXPECT_EQ(message.read_string(), "label");
  EXPECT_EQ(message.read_variant(), Value(std::string("Quit")));
  ASSERT_TRUE(message.exit_container().has_value());
  ASSERT_TRUE(message.exit_container().has_value());
  const void* bytes = nullptr;
  std::size_t size = 0;
  // The pointer leads into the message's own memory, so the bytes are copied out while the message
  // lives.
  ASSERT_GE(sd_bus_message_read_array(message.get(), 'y', &bytes, &size), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(static_cast<const std::uint8_t*>(bytes),
                                      static_cast<const std::uint8_t*>(bytes) + size),
            std::vector<std::uint8_t>({1, 2, 3}));
  EXPECT_EQ(message.read_bool(), true);
}

TEST(DbusWriter, StopsAtTheFirstFailingStep) {
  struct Row {
    const char* name;
    std::function<void(Writer&)> failing;
  };
  const std::vector<Row> rows = {
      {"closing a container never opened", [](Writer& w) { w.close(); }},
      {"text with invalid UTF-8", [](Writer& w) { w.append("bad \xFF"); }},
      {"a value of a type that cannot be sent", [](Writer& w) { w.value(OtherValue{"as"}); }},
  };
  Peer peer;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int status = 0;
    Message message = written(
        peer.client(),
        [&](Writer& writer) {
          row.failing(writer);
          // Nothing after the failure reaches the message.
          writer.append(std::uint32_t{5}).open('a', "s").append("x").close();
        },
        status);
    EXPECT_LT(status, 0);
    // The steps after the failure would have added a "u" for the 5, so its absence shows that they
    // were skipped.
    EXPECT_EQ(message.signature().find('u'), std::string::npos) << message.signature();
  }
}

// Runs while the client's bus is being processed, on the test's own thread, so a plain int is
// enough for the count.
int count_reply(sd_bus_message*, void* count, sd_bus_error*) {
  ++*static_cast<int*>(count);
  return 0;
}

/// Calls the peer's "Cookie" without waiting; `count` goes up when the reply is handled.
Slot call_cookie(Bus& bus, int& count) {
  // Asking for the slot ties the pending call to its owner: releasing it cancels the callback.
  // `count` must outlive the slot, so the tests declare their counters first.
  sd_bus_slot* slot = nullptr;
  EXPECT_GE(sd_bus_call_method_async(bus.get(), &slot, kPeer.service.data(), kPeer.path.data(),
                                     kPeer.interface.data(), "Cookie", count_reply, &count, ""),
            0);
  return Slot(slot);
}

TEST(DbusSlot, AReleasedSlotDropsItsPendingCallAndAMovedOneKeepsIt) {
  Peer peer;
  int dropped = 0;
  int kept = 0;
  Slot dropping = call_cookie(peer.client(), dropped);
  Slot keeping;
  {
    // The moved-from owner ends here; the call must live on in its new owner.
    Slot first = call_cookie(peer.client(), kept);
    keeping = std::move(first);
  }
  dropping.reset();
  EXPECT_FALSE(dropping);
  // The peer answers in order, so the dropped call's reply has come once the kept one's has.
  for (int round = 0; round < 100 && kept == 0; ++round) {
    peer.client().wait_for_arrivals(std::chrono::milliseconds(100));
    peer.client().take_arrivals();
  }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
}

TEST(DbusBus, WaitingForOneReplyLeavesTheRepliesBehindItForTheNextTake) {
  Peer peer;
  int first = 0;
  int second = 0;
  Slot first_call = call_cookie(peer.client(), first);
  Slot second_call = call_cookie(peer.client(), second);
  // The peer answers in order: once a third call's reply is in, the first two are queued.
  ASSERT_TRUE(peer.client().call(kPeer, "Cookie"));
  // The blocking call queued the two earlier replies without running their callbacks, so both
  // counters are still 0.
  EXPECT_EQ(first + second, 0);
  // Handling must stop as soon as the condition holds, although the second reply is already
  // queued. The deadline just keeps a failure from waiting for ever.
  peer.client().take_arrivals_until([&] { return first == 1; },
                                    std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0) << "a reply behind the awaited one was handled too";
  // A later take finds it.
  peer.client().take_arrivals_until([&] { return second == 1; },
                                    std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(second, 1);
  EXPECT_EQ(first, 1);
}

}  // namespace
}  // namespace kelo::dbus
