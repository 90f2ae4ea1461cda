/*
 * Keeps the machine awake, follows the lid and passes on sensor readings, using two D-Bus
 * connections besides sysfs and ACPI files. The system bus carries logind's lock, suspend and lid
 * properties, and ensure_system_bus reopens it once its connection has gone; the session bus
 * carries the desktop's inhibits. The lock is an open descriptor plus up to two session cookies,
 * given up together. Lid properties come through lid_property, which takes an answer requested
 * earlier by ask_lid_ahead or else calls logind on the spot. When logind gives no usable value,
 * lid_closed goes on to ACPI and then to the last state logind reported.
 */
#include "platform/linux/linux_platform.h"

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "platform/linux/logind_inhibitors.h"
#include "platform/linux/machine_readings.h"
#include "platform/linux/sysfs_values.h"
#include "util/process_stat.h"

namespace kelo {

namespace fs = std::filesystem;

namespace {

// The reason for a failure is dropped: an absent bus is a normal state here, so the users of
// either bus test for it first.
std::optional<dbus::Bus> open_bus(dbus::BusKind kind) {
  auto bus = dbus::Bus::open(kind);
  if (!bus) {
    return std::nullopt;
  }
  return std::move(*bus);
}

}  // namespace

std::filesystem::path power_helper_path() {
  return KELO_POWER_HELPER;
}

PlatformPaths PlatformPaths::from_environment() {
  PlatformPaths paths;
  // An empty variable counts as unset; taken as it is, it would turn the sysfs paths into relative
  // ones.
  if (const char* root = std::getenv("KELO_SYSFS_ROOT"); root != nullptr && *root != '\0') {
    paths.sysfs_root = root;
  }
  return paths;
}

LinuxPlatform LinuxPlatform::probe() {
  return LinuxPlatform(PlatformPaths::from_environment());
}

// Members are initialized in the order the class declares them, so paths_ is ready before the two
// readers take the root from it. The parameter itself has been moved from by then.
LinuxPlatform::LinuxPlatform(PlatformPaths paths)
    : paths_(std::move(paths)),
      power_supplies_(paths_.sysfs_root),
      thermal_zones_(paths_.sysfs_root),
      system_bus_(open_bus(dbus::BusKind::system)),
      session_bus_(open_bus(dbus::BusKind::session)) {}

void LinuxPlatform::ensure_system_bus() {
  // A connection that went away still sits in the optional, so presence alone is not enough.
  if (system_bus_ && system_bus_->is_open()) {
    return;
  }
  // This may leave the bus absent again, so callers have to test system_bus_ after the call.
  system_bus_ = open_bus(dbus::BusKind::system);
  // Asks sent on the connection that went are never answered.
  lid_answers_.reset();
}

std::optional<dbus::Value> LinuxPlatform::read_logind_property(std::string_view name) {
  if (!system_bus_) {
    return std::nullopt;
  }
  auto value = system_bus_->get_property(kLogindManager, name);
  if (!value) {
    return std::nullopt;
  }
  return std::move(*value);
}

// Keep-awake lock.

[[nodiscard]] Result<void> LinuxPlatform::take_keep_awake_lock(std::string_view why) {
  // The reason may come from a phone or an agent; the bus rejects text that isn't UTF-8.
  const std::string reason = dbus::bus_safe_text(why);
  // A lock already held is kept, so repeated calls ask logind once and go straight on to the
  // desktop inhibits.
  if (!logind_lock_) {
    if (!system_bus_) {
      return fail("Can't reach systemd-logind");
    }
    // logind takes the kinds of lock as one colon-separated list. The name given here is the one
    // others_holding_sleep compares with to leave this lock out.
    auto reply = system_bus_->call(kLogindManager, "Inhibit", "sleep:idle:handle-lid-switch",
                                   kInhibitorWho, reason, "block");
    if (!reply) {
      return fail("logind refused to keep the machine awake: " + reply.error().message);
    }
    // "h" is D-Bus's type code for a file descriptor. Checking it first gives an error that names
    // what came instead.
    if (const std::string signature = reply->signature(); signature != "h") {
      return fail(Error::format(
          "unexpected reply from logind: the reply holds \"{}\" instead of one descriptor",
          signature));
    }
    auto lock = reply->read_fd();
    if (!lock) {
      return fail("unexpected reply from logind: " + lock.error().message);
    }
    logind_lock_ = std::move(*lock);
  }
  // Also reached when logind's lock was already held, so an inhibit that failed earlier is tried
  // again. Its failure is not reported: the result speaks for logind's lock alone.
  take_desktop_inhibits(reason);
  return {};
}

void LinuxPlatform::take_desktop_inhibits(const std::string& why) {
  if (!session_bus_) {
    return;
  }
  // Flag 4 asks the session not to suspend; window id 0: we have no window to name.
  if (!session_manager_cookie_) {
    auto reply = session_bus_->call(kGnomeSessionManager, "Inhibit", "kelo", std::uint32_t{0}, why,
                                    std::uint32_t{4});
    if (reply) {
      // A cookie is stored only from a readable reply; without one, the next call asks again.
      if (auto cookie = reply->read_u32()) {
        session_manager_cookie_ = *cookie;
      }
    }
  }
  if (!power_management_cookie_) {
    auto reply = session_bus_->call(kPowerManagementInhibit, "Inhibit", "Kelo", why);
    if (reply) {
      if (auto cookie = reply->read_u32()) {
        power_management_cookie_ = *cookie;
      }
    }
  }
}

void LinuxPlatform::release_keep_awake_lock() {
  // Closing the descriptor is what ends logind's lock.
  logind_lock_.reset();
  // The cookies are taken out before the bus is checked, so they are forgotten even without a
  // session bus, and a second release sends nothing.
  auto session_manager_cookie = std::exchange(session_manager_cookie_, std::nullopt);
  auto power_management_cookie = std::exchange(power_management_cookie_, std::nullopt);
  if (!session_bus_) {
    return;
  }
  // The two services spell their release method differently, and D-Bus method names are
  // case-sensitive.
  if (session_manager_cookie) {
    (void)session_bus_->call(kGnomeSessionManager, "Uninhibit", *session_manager_cookie);
  }
  if (power_management_cookie) {
    (void)session_bus_->call(kPowerManagementInhibit, "UnInhibit", *power_management_cookie);
  }
}

void LinuxPlatform::suspend_now() {
  if (system_bus_) {
    // Not interactive: no authentication prompt; a refusal leaves the machine awake.
    (void)system_bus_->call(kLogindManager, "Suspend", false);
  }
}

// Lid.

std::optional<bool> LinuxPlatform::acpi_lid_closed() const {
  std::error_code error;
  fs::directory_iterator entries(paths_.acpi_lid_folder, error);
  // The first state file that can be read decides, and text without "closed" in it counts as open.
  // Errors go into the code instead of being thrown, and end the loop.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    if (auto state = read_attribute(entries->path() / "state")) {
      return state->find("closed") != std::string::npos;
    }
  }
  return std::nullopt;
}

void LinuxPlatform::ask_lid_ahead() {
  lid_answers_.reset();
  ensure_system_bus();
  if (!system_bus_) {
    return;
  }
  // The handlers hold their own share, so an answer that comes after lid_answers_ was reset still
  // has somewhere to go.
  auto answers = std::make_shared<LidAnswers>();
  answers->asked_at = std::chrono::steady_clock::now();
  const auto ask = [&](std::string_view name, EarlyAnswer LidAnswers::*early) {
    // The member pointer picks the slot to fill. A request that could not be sent leaves `asked`
    // false, which makes the later read call logind directly.
    auto sent = system_bus_->get_property_async(kLogindManager, name,
                                                [answers, early](Result<dbus::Value> value) {
                                                  ((*answers).*early).reply = std::move(value);
                                                });
    ((*answers).*early).asked = sent.has_value();
  };
  ask("LidClosed", &LidAnswers::lid);
  // Docked is read only while the lid is shut.
  if (lid_cache_ == LidCache::closed) {
    ask("Docked", &LidAnswers::docked);
  }
  lid_answers_ = std::move(answers);
}

std::optional<Result<dbus::Value>> LinuxPlatform::early_answer(EarlyAnswer LidAnswers::*early) {
  if (!lid_answers_ || !system_bus_ || !((*lid_answers_).*early).asked) {
    return std::nullopt;
  }
  const EarlyAnswer& answer = (*lid_answers_).*early;
  // The connection fails an ask that has no reply within the call time-out; the deadline only
  // guards against waiting for ever. Messages are handled in the order they came up to the
  // answer; what came behind it waits for the next tick's upkeep, which takes every arrival,
  // as it would had it come a moment later.
  const auto deadline = lid_answers_->asked_at + 2 * dbus::kCallTimeout;
  system_bus_->take_arrivals_until([&answer] { return answer.reply.has_value(); }, deadline);
  // Returned as a copy: the stored reply stays for the next reader, as lid_closed and
  // logind_reachable both use the lid's answer.
  return answer.reply;
}

std::optional<dbus::Value> LinuxPlatform::lid_property(std::string_view name,
                                                       EarlyAnswer LidAnswers::*early) {
  if (auto answer = early_answer(early)) {
    // The outer optional tells whether the early ask had an outcome, the inner result whether that
    // was a value. A failed ask counts as absent and is not repeated; only a missing outcome leads
    // to a fresh call.
    if (!*answer) {
      return std::nullopt;
    }
    return std::move(**answer);
  }
  return read_logind_property(name);
}

bool LinuxPlatform::lid_closed() {
  if (auto value = lid_property("LidClosed", &LidAnswers::lid)) {
    if (const bool* closed = std::get_if<bool>(&*value)) {
      // Only logind's answer updates the cache; a state read from ACPI does not.
      lid_cache_ = *closed ? LidCache::closed : LidCache::open;
      return *closed;
    }
  }
  if (auto closed = acpi_lid_closed()) {
    return *closed;
  }
  // Before logind has ever answered, the cache is unknown and the lid counts as open.
  return lid_cache_ == LidCache::closed;
}

std::optional<bool> LinuxPlatform::docked() {
  if (auto value = lid_property("Docked", &LidAnswers::docked)) {
    if (const bool* docked = std::get_if<bool>(&*value)) {
      return *docked;
    }
  }
  return std::nullopt;
}

bool LinuxPlatform::logind_reachable() {
  // Reopening the bus also drops early answers from the old connection, so the next line then asks
  // the new one.
  ensure_system_bus();
  return lid_property("LidClosed", &LidAnswers::lid).has_value();
}

// Readings.

std::optional<PowerReading> LinuxPlatform::power_reading() {
  return power_supplies_.read();
}

HeatLevel LinuxPlatform::heat_level() {
  return thermal_zones_.read();
}

bool LinuxPlatform::has_lid() {
  // The qualifier is needed here and in the forwards below: inside the class, the plain name finds
  // the method itself.
  return kelo::has_lid(paths_.sysfs_root, paths_.acpi_lid_folder);
}

bool LinuxPlatform::external_display_connected() {
  return kelo::external_display_connected(paths_.sysfs_root);
}

std::string LinuxPlatform::host_name() {
  return kelo::host_name(paths_.hostname_file);
}

std::optional<std::uint64_t> LinuxPlatform::process_start_time(pid_t pid) {
  return kelo::process_start_time(pid);
}

}  // namespace kelo
