#include "app/phone_control.h"

#include <array>
#include <future>
#include <utility>

#include "core/kelo_folder.h"
#include "core/phone_commands.h"
#include "engine/commands.h"
#include "engine/status_report.h"
#include "remote/pairing.h"
#include "remote/phone_answer.h"
#include "remote/remote_record.h"
#include "util/files.h"

namespace kelo {
namespace {

constexpr std::string_view kNoticeTitle = "Phone control";
constexpr std::string_view kSaveFailed = "Couldn't save the pairing key.";
constexpr std::string_view kOffNotSaved =
    "Phone control is off until Kelo restarts: couldn't save the change.";
constexpr std::string_view kNoRandom =
    "Couldn't make a pairing key: the system's random source gave no random bytes.";

Notice phone_notice(std::string_view body) {
  return Notice{std::string(kNoticeTitle), std::string(body)};
}

}  // namespace

Json answer_phone_command(Engine& engine, std::string_view name, const Json& arguments,
                          std::uint64_t now) {
  if (!phone_may_send(name)) {
    return error_reply(kNotAllowed);
  }
  const Json reply = handle_command(engine, name, arguments, now);
  if (name == "schema") {
    return phone_schema(reply);
  }
  // The same report as the `panel` command, so the phone's view follows every command; `panel`
  // itself has just made it, and other programs' locks are asked of logind once.
  Json panel = name == "panel"
                   ? reply
                   : panel_report(engine.state(), now, engine.platform().sensors.host_name(),
                                  engine.platform().lock_and_lid.other_inhibitors());
  return phone_answer(reply, std::move(panel));
}

PhoneLink engine_phone_link(EngineChannel& channel, std::uint64_t generation,
                            PhoneAskTiming timing) {
  PhoneLink link;
  link.ask = [&channel, timing](std::string command, Json arguments) -> EngineAnswer {
    const auto sent = std::chrono::steady_clock::now();
    PhoneRequestMessage request{
        std::move(command), std::move(arguments), sent + timing.deadline, {}};
    std::future<Json> answer = request.reply.get_future();
    if (!channel.send(std::move(request))) {
      return std::unexpected(EngineSilence::quitting);
    }
    if (answer.wait_until(sent + timing.wait) != std::future_status::ready) {
      return std::unexpected(EngineSilence::busy);
    }
    try {
      return answer.get();
    } catch (const std::future_error&) {
      // The request was dropped unanswered: it came too late, or the engine quit meanwhile.
      return std::unexpected(channel.closed() ? EngineSilence::quitting : EngineSilence::busy);
    }
  };
  link.status = [&channel, generation](std::optional<std::string> text) {
    // A closed channel means kelo-app is ending: nobody reads the line any more.
    (void)channel.send(PhoneStatusMessage{generation, std::move(text)});
  };
  return link;
}

PhoneControl::PhoneControl(std::filesystem::path folder, EngineChannel& channel,
                           PhoneControlHooks hooks)
    : folder_(std::move(folder)), channel_(channel), hooks_(std::move(hooks)) {}

bool PhoneControl::handles(MenuAction action) {
  return action == MenuAction::phone_on || action == MenuAction::phone_show ||
         action == MenuAction::phone_new_key || action == MenuAction::phone_off;
}

void PhoneControl::start() {
  stop_running();
  ++generation_;
  stop_flag_ = hooks_.start(folder_, engine_phone_link(channel_, generation_, hooks_.ask));
}

void PhoneControl::replace_running() {
  if (running()) {
    start();
  }
}

void PhoneControl::stop() {
  stop_running();
}

void PhoneControl::stop_running() {
  if (stop_flag_) {
    (*stop_flag_)->store(true);
    stop_flag_.reset();
  }
  // The line was the stopped thread's; a new thread sends its own.
  status_.reset();
}

bool PhoneControl::take_status(const PhoneStatusMessage& message) {
  if (message.generation != generation_ || !running() || status_ == message.text) {
    return false;
  }
  status_ = message.text;
  return true;
}

std::optional<Notice> PhoneControl::act(MenuAction action) {
  switch (action) {
    case MenuAction::phone_on:
    case MenuAction::phone_show:
      return pair(false);
    case MenuAction::phone_new_key:
      return pair(true);
    case MenuAction::phone_off:
      return turn_off();
    default:
      return std::nullopt;
  }
}

std::optional<Notice> PhoneControl::pair(bool new_key) {
  RemoteRecord record = load_remote_record(folder_);
  if (new_key || record.key.empty()) {
    std::array<std::uint8_t, kPhoneKeyBytes> key{};
    if (!hooks_.random(key)) {
      // Nothing changed: the old key, if any, and its thread stay as they were.
      return phone_notice(kNoRandom);
    }
    record.key = base64url_encode(key);
  }
  if (record.panel_url.empty()) {
    record.panel_url = std::string(default_panel_url());
  }
  record.enabled = true;
  if (!save_remote_record(folder_, record)) {
    return phone_notice(kSaveFailed);
  }
  start();
  return show_page(record);
}

std::optional<Notice> PhoneControl::show_page(const RemoteRecord& record) {
  std::string page;
  if (!record.panel_url.empty() && decode_phone_key(record.key)) {
    const std::string link = pairing_link(record);
    auto svg = qr_code_svg(link);
    if (!svg) {
      return phone_notice(svg.error().message);
    }
    page = phone_page_html(*svg, escape_html(link));
  } else {
    page = setup_page_html(folder_ / kRemoteFile, shipped_panel_file());
  }
  const auto file = folder_ / kPhonePageFile;
  // The page holds the key, so it is as private as remote.json. A failed write shows nothing.
  if (atomic_write(file, page, 0600)) {
    // A desktop without xdg-open shows nothing either; the page is in the Kelo folder.
    (void)hooks_.open({"xdg-open", file.string()});
  }
  return std::nullopt;
}

std::optional<Notice> PhoneControl::turn_off() {
  RemoteRecord record = load_remote_record(folder_);
  record.enabled = false;
  // The key stays, so turning phone control on again pairs the same phones.
  const bool saved = save_remote_record(folder_, record).has_value();
  stop_running();
  if (!saved) {
    return phone_notice(kOffNotSaved);
  }
  return std::nullopt;
}

}  // namespace kelo
