/*
 * Checks the steps that turn a streamed response into events: judging its content type, cutting
 * the body into lines, and reading a line as an event. The first two groups are tables of inputs
 * and expected results. The splitter tests feed a body in pieces to one LineSplitter, whose
 * callback gets each finished line and returns whether to go on.
 */
#include "remote/relay_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelo {
namespace {

TEST(RelayContentType, OnlyJsonMediaTypes) {
  struct Case {
    std::optional<std::string_view> value;
    bool relay;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/x-ndjson; charset=utf-8", true},
      {"  Application/JSON ; charset=utf-8", true},
      {"application/problem+json", true},
      {"text/html; charset=utf-8", false},
      {"text/json", false},
      {"application/jsonp", false},
      {"application/octet-stream", false},
      {"; application/json", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_content_type(c.value), c.relay) << c.value.value_or("(none)");
  }
}

TEST(RelayLine, ReadsTheStringMembersOfAnObjectLine) {
  struct Case {
    std::string_view line;
    std::optional<RelayEvent> event;
  };
  const Case cases[] = {
      {R"({"id":"Xy1","event":"message","message":"c2VhbGVk","time":1})",
       RelayEvent{.event = "message", .id = "Xy1", .message = "c2VhbGVk"}},
      {R"({"id":"o1","event":"open"})", RelayEvent{.event = "open", .id = "o1"}},
      // Members of another type read as missing; the rest of the line still counts.
      {R"({"id":7,"event":"message","message":null})", RelayEvent{.event = "message"}},
      {R"(["event","message"])", std::nullopt},
      {R"({"event":"message")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto event = parse_relay_line(c.line);
    // The assertion ends the test on a mismatch, so once event holds a value, c.event does too and
    // can be dereferenced.
    ASSERT_EQ(event.has_value(), c.event.has_value()) << c.line;
    if (event) {
      EXPECT_EQ(event->event, c.event->event) << c.line;
      EXPECT_EQ(event->id, c.event->id) << c.line;
      EXPECT_EQ(event->message, c.event->message) << c.line;
    }
  }
}

// All pieces go through one splitter, so a line begun in one piece can end in a later one. Text
// after the last newline is not in the result.
std::vector<std::string> split(const std::vector<std::string_view>& pieces, std::size_t longest) {
  LineSplitter splitter(longest);
  std::vector<std::string> lines;
  for (auto piece : pieces) {
    EXPECT_TRUE(splitter.feed(piece, [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    }));
  }
  return lines;
}

TEST(LineSplitter, LinesAreTheSameHoweverTheBodyIsCut) {
  const std::string_view body = "{\"event\":\"open\"}\n\n{\"a\":1}\r\n{\"b\":2}\npartial";
  const std::vector<std::string> expected = {"{\"event\":\"open\"}", "", "{\"a\":1}", "{\"b\":2}"};
  EXPECT_EQ(split({body}, 100), expected);
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Single bytes also part \r from \n, so the splitter can't rely on seeing both in one piece.
    bytes.push_back(body.substr(i, 1));
  }
  EXPECT_EQ(split(bytes, 100), expected);
  // The cut at 20 falls inside {"a":1}, after its first two characters; the cut at 27 falls right
  // after that line's \n.
  EXPECT_EQ(split({body.substr(0, 20), body.substr(20, 7), body.substr(27)}, 100), expected);
}

TEST(LineSplitter, DropsOnlyTheOverlongLine) {
  // With a limit of 10, eleven characters are one too many and ten still pass.
  const std::string longer(11, 'x');
  const std::string exact(10, 'y');
  // The long line arrives in pieces that are each short enough on their own.
  EXPECT_EQ(split({"first\n", longer.substr(0, 6), longer.substr(6), "\n", exact, "\nlast\n"}, 10),
            (std::vector<std::string>{"first", exact, "last"}));
}

TEST(LineSplitter, StopsWhenAskedAndKeepsNothing) {
  LineSplitter splitter(100);
  std::vector<std::string> lines;
  // The callback returns false at the second line, when size() is 2, so feed returns false and
  // "three" is not delivered although it came in the same piece.
  EXPECT_FALSE(splitter.feed("one\ntwo\nthree\n", [&](std::string_view line) {
    lines.emplace_back(line);
    return lines.size() < 2;
  }));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace kelo
