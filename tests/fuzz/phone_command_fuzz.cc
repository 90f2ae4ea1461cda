// The plaintext of a phone command, sealed with the paired key as the phone seals it, so that
// everything behind the opening is reached: the command's JSON and its checks.

#include <cstdlib>

#include "core/phone_commands.h"
#include "fuzz_support.h"
#include "phone_key.h"
#include "remote/screening.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kelo::PhoneKey key = kelo::fuzz::phone_key();
  static const kelo::PhoneTopics topics = kelo::phone_topics(key);
  const auto plaintext = kelo::fuzz::input_text(data, size);
  auto sealed = kelo::seal_message_with_nonce(key, topics.command, plaintext, kelo::Nonce{});
  if (!sealed) {
    return 0;  // past the sealed size limit
  }
  kelo::CheckMemories memories;
  auto screened =
      kelo::screen_message(*sealed, key, topics.command, memories, kelo::fuzz::kPhoneNow);
  if (screened.verdict == kelo::Screened::Verdict::run && !kelo::phone_may_send(screened.command)) {
    std::abort();  // only the phone's commands reach the engine
  }
  (void)kelo::phone_reply(kelo::Json{{"ok", true}}, screened.id, screened.screened_at).dump();
  return 0;
}
