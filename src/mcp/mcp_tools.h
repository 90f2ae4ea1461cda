#pragma once

#include "util/json.h"

namespace kelo {

/// The tools `kelo mcp` offers, in the order "tools/list" returns them: each with its name,
/// description and input schema.
const Json& mcp_tools();

}  // namespace kelo
