// The `message` text of a relay message: the sealed envelope anyone who knows the topic can post.

#include "fuzz_support.h"
#include "phone_key.h"
#include "remote/screening.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kelo::PhoneKey key = kelo::fuzz::phone_key();
  static const kelo::PhoneTopics topics = kelo::phone_topics(key);
  kelo::CheckMemories memories;
  const auto screened = kelo::screen_message(kelo::fuzz::input_text(data, size), key,
                                             topics.command, memories, kelo::fuzz::kPhoneNow);
  if (screened.verdict != kelo::Screened::Verdict::drop) {
    std::abort();  // nothing that was not sealed with the key may get an answer
  }
  return 0;
}
