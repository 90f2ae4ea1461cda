#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/engine_channel.h"
#include "core/notice.h"
#include "core/phone_setup.h"
#include "engine/engine.h"
#include "remote/phone_crypto.h"
#include "remote/phone_thread.h"
#include "ui/menu_click.h"
#include "util/child_process.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo {

/// How long a phone command may take on its way through the engine thread.
struct PhoneAskTiming {
  /// The engine drops a request it reaches later than this after it was sent.
  std::chrono::milliseconds deadline{std::chrono::seconds(10)};
  /// The phone thread gives up on the answer this long after sending: "Kelo is busy".
  std::chrono::milliseconds wait{std::chrono::seconds(15)};
};

/// The link a phone thread reaches the engine thread through: commands go over `channel` as
/// requests and are waited for as `timing` says ("quitting" once the channel is closed, "busy"
/// without an answer in time); status lines go as status messages tagged with `generation`.
/// `channel` must outlive the phone thread (kelo-app's lives as long as the process).
PhoneLink engine_phone_link(EngineChannel& channel, std::uint64_t generation,
                            PhoneAskTiming timing = {});

/// The engine's answer to a command from the phone: "not allowed" for a command outside the
/// phone's list; else the command runs as from `kelo`, and its reply is cut to what fits into
/// one relay message (`phone_schema`, `phone_answer` with the `panel` report).
Json answer_phone_command(Engine& engine, std::string_view name, const Json& arguments,
                          std::uint64_t now);

/// What `kelo phone` asks of phone control.
struct PhoneRequest {
  enum class Action {
    show,      ///< only the state
    turn_on,   ///< on, with the key it has (a new one when there is none)
    turn_off,  ///< off, keeping the key
    pair,      ///< on, and the pairing link
    set_page,  ///< the phone page address
  };
  Action action = Action::show;
  /// `pair`: a new key, which unpairs every phone paired before.
  bool new_key = false;
  /// `set_page`: the address; none for the build's default.
  std::optional<std::string> page{};
};

/// The arguments of the request `phone`: {"action": "show" | "on" | "off" | "pair" | "page",
/// "new_key": bool (pair), "page": address or null for the default (page)}.
[[nodiscard]] Result<PhoneRequest> parse_phone_request(const Json& arguments);

/// What phone control reaches beyond the engine thread; the running app uses these, tests
/// their own.
struct PhoneControlHooks {
  /// Starts a phone thread for the Kelo folder: none when `remote.json` does not allow one or
  /// the thread could not be started.
  std::function<std::optional<StopFlag>(const std::filesystem::path& folder, PhoneLink link)>
      start = [](const std::filesystem::path& folder, PhoneLink link) {
        return start_phone_thread(folder, std::move(link));
      };
  /// Starts a program without waiting for it (`xdg-open` with the pairing page).
  std::function<Result<void>(const std::vector<std::string>& argv)> open = start_detached;
  /// Fills a buffer from the operating system's random source.
  std::function<Result<void>(std::span<std::uint8_t> out)> random = fill_random;
  PhoneAskTiming ask{};
};

/// Phone control as the engine thread runs it: the phone thread's start, replacement and
/// stop, pairing from the tray menu, and the status line the running thread last sent. Lives
/// on the engine thread.
class PhoneControl {
 public:
  PhoneControl(std::filesystem::path folder, EngineChannel& channel, PhoneControlHooks hooks = {});

  /// Whether a click is one of phone control's (`phone:on|show|newkey|off`).
  static bool handles(MenuAction action);

  /// Starts the phone thread when `remote.json` allows it (at kelo-app's start).
  void start();
  /// A running phone thread is stopped and a fresh one started (after a wake from sleep, when
  /// the old subscription may be dead).
  void replace_running();
  /// Carries out one of phone control's clicks. Returns the notice to show when it could not
  /// be carried out.
  std::optional<Notice> act(MenuAction action);
  /// Carries out a request of `kelo phone` (its arguments as `parse_phone_request` reads them)
  /// the way the menu's clicks are carried out, and answers with the state: `phone_control`
  /// (`phone_setup_word`), `line`, `hint` (how to set a missing phone page address),
  /// `paired`, `server`, `panel_url`, `status` (the relay's trouble, or null), and for `pair`
  /// the pairing `link`, which holds the key. An error reply when it could not be done.
  Json answer(const Json& arguments);
  /// The quit sequence: the running thread is told to stop.
  void stop();

  /// Keeps the status line of the running thread; one from a thread stopped since is ignored.
  /// Returns whether the line changed.
  bool take_status(const PhoneStatusMessage& message);

  bool running() const { return stop_flag_.has_value(); }
  /// On, but without a phone page address: no thread runs.
  bool needs_page() const { return needs_page_; }
  PhoneSetup setup() const;
  const std::optional<std::string>& status() const { return status_; }

 private:
  /// Pairing: `switch_on`, then the pairing page written and opened.
  std::optional<Notice> pair(bool new_key);
  /// Phone control on: the key (a new one when asked or when there is none), the phone page
  /// address the build names when there is none, the record saved, the thread replaced. The
  /// error is the notice's body.
  [[nodiscard]] Result<RemoteRecord> switch_on(bool new_key);
  /// `pair` for `kelo phone`: the reply carries the link instead of a page being opened.
  Json pair_for_terminal(bool new_key);
  /// A new phone page address, or the build's default; a running thread is replaced.
  Json set_page(const std::optional<std::string>& page);
  Json state_reply(const RemoteRecord& record) const;
  /// Phone control off: the record keeps its key, the thread stops.
  std::optional<Notice> turn_off();
  /// Writes `phone.html` owner-only (it holds the key) and opens it in the browser.
  std::optional<Notice> show_page(const RemoteRecord& record);
  void stop_running();

  std::filesystem::path folder_;
  EngineChannel& channel_;
  PhoneControlHooks hooks_;
  std::optional<StopFlag> stop_flag_;
  /// Counts the threads started; a status line names the one that sent it.
  std::uint64_t generation_ = 0;
  std::optional<std::string> status_;
  bool needs_page_ = false;
};

}  // namespace kelo
