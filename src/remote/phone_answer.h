#pragma once

#include "util/json.h"

namespace kelo {

// A phone answer is sealed and sent as one relay message, so it is smaller than the reply the
// same command gives `kelo`.

/// The `schema` reply with only what the phone's form needs of each setting: its key, type,
/// allowed values, category and value (the descriptions and notes would not fit).
Json phone_schema(const Json& reply);

/// The answer to any other command: the reply's `ok`, `error` and `next`, and the `panel`
/// report. An answer over 2,800 bytes of compact JSON keeps only the watched apps that are on,
/// then only the first 4 agents and no holds, and last no other programs' locks.
Json phone_answer(const Json& reply, Json panel);

}  // namespace kelo
