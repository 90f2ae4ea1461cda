#pragma once

#include <string>

#include "util/json.h"

namespace kelo::cli {

/// How a reply is printed without `--json`.
enum class Layout {
  status,
  hold,
  release,
  settings,
  power,
  energy,
  config,
  login,
  phone,          ///< phone control's state
  phone_pairing,  ///< the pairing link alone
  plain,
};

/// The text a reply is printed as (every line ends in a newline).
std::string reply_text(Layout layout, const Json& reply);

}  // namespace kelo::cli
