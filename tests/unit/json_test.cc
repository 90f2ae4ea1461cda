/*
 * Checks the JSON layer: text to value, value to text, files, and typed reading of members.
 * Failures come back as an absent result, which callers test before using the value. What happens
 * to a key repeated within one object is up to the caller, who rejects or allows repeats
 * altogether or passes a rule that is asked about them.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

TEST(ParseJson, BrokenTextIsAbsent) {
  for (const char* text : {"", "{", "{\"a\": NaN}", "[1,]", "nul", "{\"a\": 1} trailing"}) {
    EXPECT_FALSE(parse_json(text)) << text;
  }
  EXPECT_TRUE(parse_json("[]"));
}

TEST(ParseJson, RepeatedKeysAreDetectedOnlyWhenAsked) {
  const char* twice = R"({"sessions": [], "sessions": [1]})";
  EXPECT_FALSE(parse_json(twice, DuplicateKeys::reject));
  auto lenient = parse_json(twice, DuplicateKeys::allow);
  ASSERT_TRUE(lenient);
  // The later `sessions` wins: it has one element, where the first had none.
  EXPECT_EQ((*lenient)["sessions"].size(), 1u);
  // The same key in two sibling objects is not a repetition.
  EXPECT_TRUE(
      parse_json(R"([{"id": 1}, {"id": 2}, {"a": {"id": 3}, "id": 4}])", DuplicateKeys::reject));
  EXPECT_FALSE(parse_json(R"({"a": {"id": 1, "id": 2}})", DuplicateKeys::reject));
}

TEST(ParseJson, ARuleDecidesAboutEachObjectThatRepeatsAKey) {
  // The rule sees the depth and the key: the records inside are dropped alone, the document's
  // own "id" keeps its last value, and a repeated "list" refuses the whole text.
  std::vector<std::pair<std::size_t, std::string>> asked;
  const RepeatedKeyRule rule = [&](std::size_t depth, std::string_view key) {
    asked.emplace_back(depth, key);
    if (depth > 0) {
      return RepeatedKey::drop_object;
    }
    return key == "list" ? RepeatedKey::refuse_document : RepeatedKey::keep;
  };
  auto kept = parse_json(
      R"({"id": 1, "list": [{"a": 1}, {"a": 1, "a": 2}, {"b": {"c": 1, "c": 2}}], "id": 2})", rule);
  ASSERT_TRUE(kept);
  // The second record vanishes from the list. In the third only the object under `b` is dropped,
  // which takes the key with it and leaves {}. The rule is asked as each repeat is read, so the
  // outer `id` comes last.
  EXPECT_EQ(*kept, Json::parse(R"({"id": 2, "list": [{"a": 1}, {}]})"));
  EXPECT_EQ(asked,
            (std::vector<std::pair<std::size_t, std::string>>{{1, "a"}, {2, "c"}, {0, "id"}}));

  EXPECT_FALSE(parse_json(R"({"list": [], "list": [{"a": 1}]})", rule));
  // Text that is broken rather than repetitive is absent with a rule as well.
  EXPECT_FALSE(parse_json(R"({"list": [}")", rule));
}

TEST(JsonText, TwoSpaceIndentAndInsertionOrder) {
  Json value;
  value["zeta"] = 1;
  value["alpha"] = nullptr;
  value["list"] = Json::array({true});
  EXPECT_EQ(json_text(value),
            "{\n  \"zeta\": 1,\n  \"alpha\": null,\n  \"list\": [\n    true\n  ]\n}");
}

TEST(JsonText, InvalidUtf8DoesNotThrow) {
  // The byte 0xff cannot occur in valid UTF-8, so a strict writer would throw here.
  Json value = {{"name", std::string("bad \xff byte")}};
  EXPECT_NO_THROW((void)json_text(value));
}

TEST(JsonFile, RoundTripAndUnreadableFiles) {
  testing::TempDir dir;
  Json value = {{"holds", Json::array()}};
  ASSERT_TRUE(write_json_file(dir / "runtime.json", value));
  EXPECT_EQ(read_json_file(dir / "runtime.json"), value);
  EXPECT_FALSE(read_json_file(dir / "missing.json"));
  std::filesystem::create_directory(dir / "folder.json");
  EXPECT_FALSE(read_json_file(dir / "folder.json"));
}

// A value of another type is absent, with no conversion: "5" is not a number, and -1 and 2.5 are
// not unsigned. Asking an array for a member also gives nothing.
TEST(JsonMembers, TypedReadersRejectWrongTypes) {
  Json object = *parse_json(
      R"({"b": true, "s": "x", "n": 2.5, "i": 7, "neg": -1, "big": 1e300, "str_num": "5"})");
  EXPECT_EQ(json_bool(object, "b"), true);
  EXPECT_EQ(json_bool(object, "s"), std::nullopt);
  EXPECT_EQ(json_string(object, "s"), "x");
  EXPECT_EQ(json_number(object, "n"), 2.5);
  EXPECT_EQ(json_number(object, "str_num"), std::nullopt);
  EXPECT_EQ(json_unsigned(object, "i"), 7u);
  EXPECT_EQ(json_unsigned(object, "neg"), std::nullopt);
  EXPECT_EQ(json_unsigned(object, "n"), std::nullopt);
  EXPECT_EQ(json_unsigned(object, "missing"), std::nullopt);
  EXPECT_EQ(json_bool(Json::array(), "b"), std::nullopt);
}

}  // namespace
}  // namespace kelo
