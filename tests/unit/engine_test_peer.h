#pragma once

#include "engine/engine.h"

namespace kelo {

/// Writes an engine's state directly, for tests whose situation (a history, suggestions, a
/// journal left behind) would otherwise take many ticks or files to reach. Only tests use it;
/// the app changes the engine through its operations.
class EngineTestPeer {
 public:
  static EngineState& state(Engine& engine) { return engine.state_; }
};

}  // namespace kelo
