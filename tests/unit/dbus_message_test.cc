/*
 * Checks the parts of the D-Bus layer that need no peer: cleaning text, naming the signature of a
 * value, and failing on a missing bus or an empty object. Failures come back as values, so the
 * tests look at has_value() and the error message. Both bus addresses point at a socket that
 * doesn't exist, which keeps the tests off a real bus.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "util/dbus/bus.h"

namespace kelo::dbus {
namespace {

TEST(BusSafeText, ReplacesWhatTheBusWouldRefuse) {
  struct Row {
    std::string text;
    std::string expected;
  };
  // A byte that can't be part of valid UTF-8 becomes its own U+FFFD (EF BF BD), so the cut-off E2
  // 9C gives two. NUL is replaced as well; its row passes a length because the text would
  // otherwise end at the NUL.
  const std::vector<Row> rows = {
      {"Staying awake", "Staying awake"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x9C", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(bus_safe_text(row.text), row.expected);
  }
}

TEST(Signature, OfEveryValueKind) {
  EXPECT_EQ(signature_of(Value(true)), "b");
  EXPECT_EQ(signature_of(Value(std::int32_t{3})), "i");
  EXPECT_EQ(signature_of(Value(std::uint32_t{3})), "u");
  EXPECT_EQ(signature_of(Value(std::uint64_t{3})), "t");
  EXPECT_EQ(signature_of(Value(std::string("x"))), "s");
  EXPECT_EQ(signature_of(Value(OtherValue{"a(so)"})), "a(so)");
}

TEST(Bus, OpeningAMissingBusFailsAsAValue) {
  testing::TempDir dir;
  const std::string address = "unix:path=" + (dir / "no-such-socket").string();
  testing::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
  testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  auto opened = Bus::open(BusKind::system);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message.starts_with("Can't connect to the system bus"));
  EXPECT_FALSE(Bus::open(BusKind::session).has_value());
}

TEST(Bus, AnEmptyConnectionRefusesCalls) {
  Bus bus;
  EXPECT_FALSE(bus.is_open());
  EXPECT_FALSE(bus.call(Address{"a.b", "/a", "a.b"}, "M", "x").has_value());
  EXPECT_FALSE(bus.get_property(Address{"a.b", "/a", "a.b"}, "P").has_value());
}

TEST(Message, AnEmptyMessageRefusesReadsAndWrites) {
  Message message;
  EXPECT_FALSE(message.append("x").has_value());
  EXPECT_FALSE(message.read_u32().has_value());
  EXPECT_EQ(message.signature(), "");
}

}  // namespace
}  // namespace kelo::dbus
