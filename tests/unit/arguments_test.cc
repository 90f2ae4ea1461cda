/*
 * Feeds JSON values to the argument readers and checks which ones turn into a bool, number or text
 * and which give an empty optional. In the tables, a row's value is wrapped in an object under the
 * key the reader looks up, and it is dumped on failure to show which row broke. Wrong types,
 * missing keys and arguments that are not an object must all yield an empty optional.
 */
#include "core/arguments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace kelo {
namespace {

TEST(ArgumentReaders, Booleans) {
  struct Case {
    Json value;
    std::optional<bool> expected;
  };
  // Words match in any letter case but are not trimmed, so " on" is refused. The text "1" counts
  // as true while the number 1 does not.
  const Case cases[] = {
      {true, true},
      {false, false},
      {"ON", true},
      {"Yes", true},
      {"1", true},
      {"true", true},
      {"off", false},
      {"NO", false},
      {"0", false},
      {"False", false},
      {"maybe", std::nullopt},
      {" on", std::nullopt},
      {1, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool_argument(Json{{"on", c.value}}, "on"), c.expected) << c.value.dump();
  }
  EXPECT_EQ(bool_argument(Json::array({true}), "on"), std::nullopt);
  EXPECT_EQ(bool_argument(Json(), "on"), std::nullopt);
}

TEST(ArgumentReaders, Numbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    std::optional<double> numeric;
    // Expected from number_argument with a limit of 100: 1000 comes down to 100, while negative
    // and infinite values are refused, not clamped.
    std::optional<double> capped_at_100;
  };
  const Case cases[] = {
      {5, 5, 5},
      {2.5, 2.5, 2.5},
      {" 42 ", 42, 42},
      {"+7", 7, 7},
      {"1e3", 1000, 100},
      {-3, -3, std::nullopt},
      {"-3", -3, std::nullopt},
      {"1e999", inf, std::nullopt},
      {"-1e999", -inf, std::nullopt},
      {"1e-999", 0, 0},
      {"inf", inf, std::nullopt},
      {"soon", std::nullopt, std::nullopt},
      {"5 min", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {true, std::nullopt, std::nullopt},
      {Json::array({5}), std::nullopt, std::nullopt},
      {Json::object(), std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
      {1e308, 1e308, 100},
  };
  for (const Case& c : cases) {
    const Json arguments{{"n", c.value}};
    EXPECT_EQ(numeric_argument(arguments, "n"), c.numeric) << c.value.dump();
    EXPECT_EQ(number_argument(arguments, "n", 100), c.capped_at_100) << c.value.dump();
  }
  // NaN is unequal even to itself, so EXPECT_EQ in the table could not check it.
  auto nan = numeric_argument(Json{{"n", "NaN"}}, "n");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_EQ(number_argument(Json{{"n", "nan"}}, "n", 100), std::nullopt);
}

TEST(ArgumentReaders, TextsAreOnlyStrings) {
  EXPECT_EQ(text_argument(Json{{"app", "slack"}}, "app"), "slack");
  EXPECT_EQ(text_argument(Json{{"app", 5}}, "app"), std::nullopt);
  EXPECT_EQ(text_argument(Json{{"other", "x"}}, "app"), std::nullopt);
  EXPECT_EQ(text_argument(Json::array({"app", "slack"}), "app"), std::nullopt);
  EXPECT_EQ(text_argument(Json("app"), "app"), std::nullopt);
}

}  // namespace
}  // namespace kelo
