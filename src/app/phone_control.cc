/*
 * Runs phone control on the engine's side: it keeps the saved pairing record, starts and stops the
 * phone thread, and carries that thread's traffic. Menu clicks come in through `act` and get a
 * notice or none, the `phone` command comes in through `answer` and gets JSON, and both meet in
 * `switch_on` and `turn_off`. `start` reads the record from the folder again, so a change has to
 * be saved before it is called. A started thread talks back only through its PhoneLink, which
 * turns its calls into channel messages stamped, for status lines, with the thread's generation.
 */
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
constexpr std::string_view kPageNotSaved = "Couldn't save the phone page address.";
constexpr std::string_view kPairNeedsPage =
    "Pairing needs a phone page address first. Set it with: kelo phone page <https-address>";
constexpr std::string_view kDamagedKey =
    "The key in remote.json is damaged: `kelo phone pair --new-key` makes a new one (phones "
    "paired before must scan the new code).";
constexpr std::string_view kBadRequest =
    "phone takes the action show, on, off, pair or page (with new_key for pair and the "
    "address for page)";

Notice phone_notice(std::string_view body) {
  return Notice{std::string(kNoticeTitle), std::string(body)};
}

struct ActionWord {
  std::string_view word;
  PhoneRequest::Action action;
};
// The words `parse_phone_request` accepts. A new action needs a row here and a case in
// `PhoneControl::answer`.
constexpr ActionWord kActionWords[] = {
    {"show", PhoneRequest::Action::show},     {"on", PhoneRequest::Action::turn_on},
    {"off", PhoneRequest::Action::turn_off},  {"pair", PhoneRequest::Action::pair},
    {"page", PhoneRequest::Action::set_page},
};

}  // namespace

// Each refusal gives the same text, which lists what is allowed. `new_key` must be a boolean
// whatever the action, though only pairing uses it; `page` is looked at only for the action that
// sets it.
[[nodiscard]] Result<PhoneRequest> parse_phone_request(const Json& arguments) {
  const auto word = json_string(arguments, "action");
  const auto known = std::ranges::find(kActionWords, word.value_or(""), &ActionWord::word);
  if (!word || known == std::end(kActionWords)) {
    return fail(std::string(kBadRequest));
  }
  PhoneRequest request{.action = known->action};
  if (const Json* new_key = json_member(arguments, "new_key"); new_key != nullptr) {
    if (!new_key->is_boolean()) {
      return fail(std::string(kBadRequest));
    }
    request.new_key = new_key->get<bool>();
  }
  if (request.action == PhoneRequest::Action::set_page) {
    const Json* page = json_member(arguments, "page");
    // Null and missing differ: null asks for the default address and leaves `request.page` unset,
    // while a missing member is refused.
    if (page == nullptr || !(page->is_null() || page->is_string())) {
      return fail(std::string(kBadRequest));
    }
    if (page->is_string()) {
      request.page = page->get<std::string>();
    }
  }
  return request;
}

// The permission check comes first, so a refused command never reaches `handle_command`. A
// `schema` reply is cut down for the phone and carries no panel.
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

// Both callbacks hold the channel by reference, so it must outlive the thread that uses the link.
// The generation is copied, so an older thread keeps stamping its own number after a newer one
// starts.
PhoneLink engine_phone_link(EngineChannel& channel, std::uint64_t generation,
                            PhoneAskTiming timing) {
  PhoneLink link;
  link.ask = [&channel, timing](std::string command, Json arguments) -> EngineAnswer {
    // Both limits count from this one instant, so time spent sending the message is part of them.
    const auto sent = std::chrono::steady_clock::now();
    PhoneRequestMessage request{
        std::move(command), std::move(arguments), sent + timing.deadline, {}};
    // Taken before the send, which moves the promise away with the request.
    std::future<Json> answer = request.reply.get_future();
    if (!channel.send(std::move(request))) {
      return std::unexpected(EngineSilence::quitting);
    }
    // Running out of time ends only the wait and does not take the message back, so `busy` does
    // not prove that the command had no effect.
    if (answer.wait_until(sent + timing.wait) != std::future_status::ready) {
      return std::unexpected(EngineSilence::busy);
    }
    // A promise destroyed without a value makes the future ready at once, and `get` then throws; a
    // dropped request therefore ends the wait early.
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

// Only stores what it is given; no thread runs until `start` is called.
PhoneControl::PhoneControl(std::filesystem::path folder, EngineChannel& channel,
                           PhoneControlHooks hooks)
    : folder_(std::move(folder)), channel_(channel), hooks_(std::move(hooks)) {}

// Must name the same actions as the cases in `act`, which does nothing for others.
bool PhoneControl::handles(MenuAction action) {
  return action == MenuAction::phone_on || action == MenuAction::phone_show ||
         action == MenuAction::phone_new_key || action == MenuAction::phone_off;
}

// Also serves as a restart, since it stops what runs before it reads the record.
void PhoneControl::start() {
  stop_running();
  // A phone can't be paired without the page's address: the relay is not asked until there is
  // one. Anything else the thread's start decides.
  const RemoteRecord record = load_remote_record(folder_);
  // Waits for a page only when the address is the one thing lacking. A record that is switched off
  // or whose key does not decode goes on to the start hook.
  if (record.enabled && record.panel_url.empty() && decode_phone_key(record.key)) {
    needs_page_ = true;
    return;
  }
  // Raised before the link is made, so that lines of the thread before can be told apart: after a
  // restart from 3 to 4, a line still queued with 3 is ignored by `take_status`.
  ++generation_;
  stop_flag_ = hooks_.start(folder_, engine_phone_link(channel_, generation_, hooks_.ask));
}

// Restarts only a thread that is running; phone control that is off or waiting for a page stays as
// it is.
void PhoneControl::replace_running() {
  if (running()) {
    start();
  }
}

// Leaves the saved record alone, unlike `turn_off`, so a later `start` finds phone control as the
// person set it.
void PhoneControl::stop() {
  stop_running();
}

void PhoneControl::stop_running() {
  if (stop_flag_) {
    (*stop_flag_)->request();
    stop_flag_.reset();
  }
  // The line was the stopped thread's; a new thread sends its own.
  status_.reset();
  needs_page_ = false;
}

PhoneSetup PhoneControl::setup() const {
  if (running()) {
    return PhoneSetup::on;
  }
  return needs_page_ ? PhoneSetup::needs_page : PhoneSetup::off;
}

// True only when the shown line changed. The check for a running thread is needed beside the
// generation: stopping does not raise the number, so a line queued just before a stop still
// matches.
bool PhoneControl::take_status(const PhoneStatusMessage& message) {
  if (message.generation != generation_ || !running() || status_ == message.text) {
    return false;
  }
  status_ = message.text;
  return true;
}

// A notice tells of a failure; on success there is none, as the opened page is the answer. Turning
// on and showing are the same step and keep an existing key.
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
  auto record = switch_on(new_key);
  if (!record) {
    return phone_notice(record.error().message);
  }
  return show_page(*record);
}

// Saves before it starts the thread, so any failure on the way returns with the running thread and
// its key untouched.
[[nodiscard]] Result<RemoteRecord> PhoneControl::switch_on(bool new_key) {
  // Without libcrypto no key can be made and no phone heard: say so before anything changes.
  if (auto crypto = phone_crypto_available(); !crypto) {
    return fail(fmt::format("Phone control can't work: {}", crypto.error().message));
  }
  RemoteRecord record = load_remote_record(folder_);
  // A key that is present but does not decode is kept too; only `new_key` replaces it.
  if (new_key || record.key.empty()) {
    std::array<std::uint8_t, kPhoneKeyBytes> key{};
    if (!hooks_.random(key)) {
      // Nothing changed: the old key, if any, and its thread stay as they were.
      return fail(std::string(kNoRandom));
    }
    record.key = base64url_encode(key);
  }
  // The default may itself be empty; `start` then runs no thread and marks the page as needed.
  if (record.panel_url.empty()) {
    record.panel_url = std::string(default_panel_url());
  }
  record.enabled = true;
  if (!save_remote_record(folder_, record)) {
    return fail(std::string(kSaveFailed));
  }
  start();
  return record;
}

Json PhoneControl::answer(const Json& arguments) {
  auto request = parse_phone_request(arguments);
  if (!request) {
    return error_reply(request.error().message);
  }
  switch (request->action) {
    case PhoneRequest::Action::show:
      break;
    case PhoneRequest::Action::turn_on:
      if (auto record = switch_on(false); !record) {
        return error_reply(record.error().message);
      }
      break;
    case PhoneRequest::Action::turn_off:
      // `turn_off` returns a notice only when the save failed, so a notice here means an error.
      // The thread has been stopped even then.
      if (auto notice = turn_off()) {
        return error_reply(notice->body);
      }
      break;
    case PhoneRequest::Action::pair:
      return pair_for_terminal(request->new_key);
    case PhoneRequest::Action::set_page:
      return set_page(request->page);
  }
  return state_reply(load_remote_record(folder_));
}

// The terminal's counterpart of `pair`: it returns the link in the reply and opens no page.
Json PhoneControl::pair_for_terminal(bool new_key) {
  // Without an address there is no link to show: nothing is changed.
  if (load_remote_record(folder_).panel_url.empty() && default_panel_url().empty()) {
    return error_reply(kPairNeedsPage);
  }
  auto record = switch_on(new_key);
  if (!record) {
    return error_reply(record.error().message);
  }
  // Concerns a kept key, as one just made always decodes.
  if (!decode_phone_key(record->key)) {
    return error_reply(kDamagedKey);
  }
  Json reply = state_reply(*record);
  reply["link"] = pairing_link(*record);
  return reply;
}

// None puts back the default address. An address is checked before the record is loaded, so a
// refused one changes nothing; while phone control is off, the new one is only saved.
Json PhoneControl::set_page(const std::optional<std::string>& page) {
  if (page) {
    if (auto refused = refused_page_address(*page)) {
      return error_reply(*refused);
    }
  }
  RemoteRecord record = load_remote_record(folder_);
  record.panel_url = page ? *page : std::string(default_panel_url());
  if (!save_remote_record(folder_, record)) {
    return error_reply(kPageNotSaved);
  }
  // With an address the thread can start; without one it must not run.
  if (record.enabled) {
    start();
  }
  return state_reply(record);
}

// Mixes the saved record with the live state of the thread, so call it after any start or stop.
// `setup` is asked once so that the word, the line and the hint agree.
Json PhoneControl::state_reply(const RemoteRecord& record) const {
  const PhoneSetup now = setup();
  Json reply = Json::object();
  reply["ok"] = true;
  reply["phone_control"] = phone_setup_word(now);
  reply["line"] = phone_setup_line(now);
  if (now == PhoneSetup::needs_page) {
    reply["hint"] = kPhoneSetPage;
  }
  // Says that a usable key is saved, not that a phone has ever connected.
  reply["paired"] = decode_phone_key(record.key).has_value();
  reply["server"] = record.server;
  reply["panel_url"] = record.panel_url;
  reply["status"] = status_ ? Json(*status_) : Json(nullptr);
  return reply;
}

std::optional<Notice> PhoneControl::show_page(const RemoteRecord& record) {
  std::string page;
  // A link needs both an address and a key that decodes; lacking either, the setup page is shown
  // instead.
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

// Stops the thread even when the save fails, whereas `switch_on` changes nothing then. The record
// on disk still says enabled in that case, which is why the notice speaks of a restart.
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
