// The relay's response body: a stream of JSON lines cut into arbitrary pieces, each line read
// for its event, cursor and sealed message as the phone thread reads it.

#include "fuzz_support.h"
#include "phone_key.h"
#include "remote/relay_stream.h"
#include "remote/remote_record.h"
#include "remote/screening.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kelo::PhoneKey key = kelo::fuzz::phone_key();
  static const kelo::PhoneTopics topics = kelo::phone_topics(key);
  if (size == 0) {
    return 0;
  }
  // The first byte sets the size of the pieces the body arrives in; the rest is the body.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view body = kelo::fuzz::input_text(data + 1, size - 1);
  kelo::CheckMemories memories;
  kelo::LineSplitter splitter(4096);
  const auto line = [&](std::string_view text) {
    if (auto event = kelo::parse_relay_line(text)) {
      if (event->id) {
        (void)kelo::valid_cursor(*event->id);
      }
      if (event->event == "message" && event->message) {
        (void)kelo::screen_message(*event->message, key, topics.command, memories,
                                   kelo::fuzz::kPhoneNow);
      }
    }
    return true;
  };
  while (!body.empty()) {
    const auto next = body.substr(0, piece);
    body.remove_prefix(next.size());
    (void)splitter.feed(next, line);
  }
  return 0;
}
