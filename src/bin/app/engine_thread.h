#pragma once

#include <atomic>
#include <filesystem>

#include "app/engine_channel.h"
#include "app/menu_view_cell.h"
#include "app/ui_event.h"

namespace kelo {

/// What the main thread hands the engine thread at start.
struct EngineThreadStart {
  std::filesystem::path folder;
  EngineChannel* channel = nullptr;
  MenuViewCell* view_cell = nullptr;
  UiPoster post;
  const std::atomic<bool>* quit_signal = nullptr;
};

/// Starts the detached engine thread `kelo-engine`: platform probe, first process scan, engine
/// start, first-launch watchdog install, then the loop until the quit sequence, which ends the
/// process with status 0. False when the thread could not be started.
bool start_engine_thread(EngineThreadStart start);

}  // namespace kelo
