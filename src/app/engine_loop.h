#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ai/agent_detector.h"
#include "app/app_status.h"
#include "app/engine_channel.h"
#include "app/menu_view_cell.h"
#include "app/phone_control.h"
#include "app/ui_event.h"
#include "approve/auto_approve.h"
#include "core/notice.h"
#include "engine/engine.h"
#include "ipc/heartbeat.h"
#include "ipc/request_folder.h"
#include "ui/menu_view.h"

namespace kelo {

/// What the engine loop reaches outside the engine; the running app passes the real ones,
/// tests their own.
struct EngineLoopHooks {
  std::function<std::chrono::steady_clock::time_point()> steady_now =
      std::chrono::steady_clock::now;
  /// Unix seconds.
  std::function<std::uint64_t()> wall_now;
  /// The longest wait for a message on each pass after the first while nothing watches the
  /// request folder: every pass then looks at it.
  std::chrono::milliseconds wait{250};
  /// The longest wait while a watch does. Every arrival, message and quit signal ends a wait
  /// early, so a pass need not come sooner than the next tick.
  std::chrono::milliseconds watched_wait{std::chrono::seconds(2)};
  /// A fresh process scan, written over the given storage (the snapshot of the scan before
  /// last, whose entries it may reuse); none when it failed.
  std::function<std::optional<ProcessSnapshot>(ProcessSnapshot storage)> scan;
  /// Whether a request may have arrived since the last call: a watch on the request folder
  /// says so. Unset when nothing watches the folder; every pass then looks at it. Not asked
  /// when the pass's wait saw `requests_descriptor` with nothing to read while the watch sees
  /// every request (`requests_watched`): nothing can have arrived then.
  std::function<bool()> requests_arrived;
  /// A descriptor that has something to read when a request may have arrived: the watch's own,
  /// waited on together with the channel, so that a request wakes the engine thread directly.
  /// -1 when nothing watches the folder.
  int requests_descriptor = -1;
  /// Whether that watch still sees every request that arrives (it does not once the folder was
  /// removed or replaced from under it). Unset when nothing watches the folder.
  std::function<bool()> requests_watched;
  /// Whether a tick may leave the request folder alone, given what the last look found: the
  /// watch sees every arrival, nothing came into the folder unreported, the last look left
  /// nothing there, and both channel folders are still the ones it found. Unset when nothing
  /// watches the folder; every tick then looks. Asked only after the pass took the watch's
  /// news (`requests_arrived`) or its wait saw the watch's descriptor with nothing to read, so
  /// it need not read that news again.
  std::function<bool(const ServedRequests& last_look)> requests_quiet;
  /// Work of the platform that must never hold up the engine, run at the start of every tick,
  /// before the process scan: it takes in answers that arrived and sends asks without waiting
  /// for them, among them what the tick's own readings ask, which come while the scan runs.
  /// Returns what ends those readings' answers, run once the engine's tick is over: readings
  /// between ticks ask afresh.
  std::function<std::function<void()>()> platform_upkeep;
  /// Shows a batch of notices on the desktop, then sends it to the phone when `topic` is a
  /// valid push topic.
  std::function<void(std::vector<Notice> batch, const std::string& topic)> deliver;
  /// How phone control starts its threads, opens the pairing page and finds random bytes.
  PhoneControlHooks phone{};
  /// Why the power helper cannot wake the machine from sleep; none when it can. Unset when
  /// nothing checks: the machine is then taken to wake by itself.
  std::function<std::optional<WakeHelperProblem>()> wake_helper_problem;
};

/// The engine thread's loop: waits for a message (the first pass does not wait; later ones
/// wait until the next tick while a watch reports arriving requests, else a quarter second at
/// most), serves the request folder (on the first pass, whenever a request may have arrived,
/// and on every tick unless the watch says the folder is quiet), ticks every 2 seconds (the
/// platform's upkeep, a process scan, the agents detected in it, the heartbeat, then the engine's
/// tick, and a fresh phone thread after a wake), hands the notices on, sweeps old replies and
/// publishes the tray's view when it changed. Owns its bookkeeping, the agent detector and phone
/// control, which starts the phone thread when the loop is made: the engine, the channel and the
/// view cell are lent to it.
class EngineLoop {
 public:
  /// Ticks happen at least this far apart on the monotonic clock.
  static constexpr std::chrono::seconds kTickInterval{2};
  /// The replies folder is swept on every tick whose count is a multiple of this.
  static constexpr std::uint64_t kSweepTicks = 30;
  /// How many processes must have ended before the memory of their records is given back.
  static constexpr std::size_t kEndedProcessesToRelease = 256;

  EngineLoop(Engine& engine, AutoApproveSwitch auto_approve, EngineChannel& channel,
             MenuViewCell& view_cell, UiPoster post, const std::atomic<bool>& quit_signal,
             EngineLoopHooks hooks);

  /// One pass. Returns false once the quit sequence has run: the phone thread is told to stop,
  /// the channel is closed and the engine has put everything back; the process should end.
  bool pass();

 private:
  /// How long this pass may wait for a message.
  std::chrono::steady_clock::duration next_wait() const;
  /// Handles one message; false when it asked to quit.
  bool handle(EngineMessage message);
  void tick();
  /// Hands memory back to the system once `kEndedProcessesToRelease` processes fewer than the
  /// most seen since it last did are running (`processes` is this tick's count), and again on
  /// each of the next two ticks that let go of a snapshot sized for that crowd
  /// (`dropped_snapshot`).
  void release_memory_after_ended_processes(std::size_t processes, bool dropped_snapshot);
  void publish_view();
  void quit();
  /// Why the machine cannot wake by itself while a wake is wanted, checking the power helper
  /// when that is due; none when it can or nothing wants a wake.
  std::optional<WakeHelperProblem> wake_helper_problem();

  Engine& engine_;
  AutoApproveSwitch auto_approve_;
  EngineChannel& channel_;
  MenuViewCell& view_cell_;
  UiPoster post_;
  const std::atomic<bool>& quit_signal_;
  EngineLoopHooks hooks_;
  std::chrono::steady_clock::time_point last_tick_;
  AgentDetector detector_;
  /// The heartbeat of this process.
  HeartbeatWriter heartbeat_;
  std::optional<MenuView> published_;
  PhoneControl phone_;
  /// The engine's count of wakes from sleep at the last tick.
  std::uint64_t wakes_seen_;
  /// The most processes a scan found since memory was last given back.
  std::size_t most_processes_ = 0;
  /// The ticks left in which a snapshot that saw a crowd that has gone may be let go, each
  /// time handing memory back once more.
  int crowd_snapshots_left_ = 0;
  /// Whether no pass has run yet.
  bool first_pass_ = true;
  /// The request folder's server, which keeps the channel folders open between looks.
  RequestServer requests_;
  /// What the last look at the request folder found.
  ServedRequests last_look_;
  /// Why the request folders are refused, as last told to the person; a notice goes out only
  /// when this changes, not on every pass.
  std::optional<std::string> channel_refused_;
  /// Whether a tray host shows the icon, as the main thread last told.
  TrayPresence tray_;
  WakeHelperCheck wake_helper_;
};

}  // namespace kelo
