// kelo-platform-probe: drives one real LinuxPlatform on the buses and sysfs tree of the
// environment, one operation per command, and prints one JSON line per command. The
// integration tests use it to watch the platform against mock services; it is also handy to
// see what the platform makes of a real machine.
//
//   kelo-platform-probe [--acpi-lid-folder DIR] [--power-helper PATH] [COMMAND [ARGUMENT]]...
//
// Without commands it reads them from standard input, one per line ("take Some reason"), so a
// test can change the services between two operations of the same platform handle.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "util/json.h"

namespace {

using kelo::Json;

// One entry of the command table. The flag decides whether main takes the next command-line word
// as the argument, and run() refuses the command when the flag is set and no argument came.
struct Command {
  bool takes_argument = false;
  // The returned value must be a JSON object, because run() merges its keys into the line it
  // prints.
  std::function<Json(kelo::LinuxPlatform&, const std::string&)> run;
};

// Gives a bus value together with its D-Bus signature, so that a test can tell apart values of
// different types that look the same in JSON.
Json value_json(const kelo::dbus::Value& value) {
  Json json = {{"type", kelo::dbus::signature_of(value)}};
  std::visit(
      [&](const auto& inner) {
        using T = std::decay_t<decltype(inner)>;
        // The choice is made at compile time, so the assignment in the other branch is never
        // instantiated for OtherValue. Its value prints as null while the type still says what
        // arrived.
        if constexpr (std::is_same_v<T, kelo::dbus::OtherValue>) {
          json["value"] = nullptr;
        } else {
          json["value"] = inner;
        }
      },
      value);
  return json;
}

// The test is for presence, not content: an optional holding false gives false, and an empty one
// gives null.
Json optional_json(const auto& value) {
  if (value) {
    return Json(*value);
  }
  return Json(nullptr);
}

// The form in which the restore record appears in the output, both after applying or restoring and
// inside the journal entries. A null power_profile means that the record holds none.
Json record_json(const kelo::Restore& record) {
  return Json{{"power_profile", optional_json(record.power_profile)},
              {"linux_tuned", record.linux_tuned}};
}

// Counts the entries of /proc/self/fd. The folder being listed is open meanwhile and shows up in
// its own listing, so with 0, 1, 2 and one socket open the loop counts 5 and the result is 4. If
// the folder can't be opened the result is -1.
int open_descriptor_count() {
  int count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count - 1;  // the listing's own descriptor
}

// The resident set size from /proc/self/status, in KiB; -1 when it cannot be read.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is 6 characters long. For "VmRSS:   5120 kB" the rest is "   5120 kB", where stol
    // skips the leading blanks and stops at the unit, giving 5120.
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

using Table = std::map<std::string, Command>;
using kelo::LinuxPlatform;

// Wraps a plain reading in an object, since run() can merge only objects. A null inside means that
// the platform had no reading to give.
Json value(Json json) {
  return Json{{"value", std::move(json)}};
}

// An operation that fails is still an answered command: its line carries ok false and the message,
// and the exit status of the probe does not change because of it.
Json done_json(const kelo::Result<void>& done) {
  return done ? Json{{"ok", true}} : Json{{"ok", false}, {"error", done.error().message}};
}

/// Reads "ac" or "battery" as whether the machine is on the charger; absent for anything else.
std::optional<bool> power_source(const std::string& source) {
  if (source != "ac" && source != "battery") {
    return std::nullopt;
  }
  return source == "ac";
}

// These commands share the one platform handle main creates, so their order matters: a lock
// obtained by "take" is still there for a later "holds" or "release".
void add_lock_and_lid_commands(Table& table) {
  table["take"] = {true, [](LinuxPlatform& platform, const std::string& why) {
                     return done_json(platform.take_keep_awake_lock(why));
                   }};
  table["release"] = {false, [](LinuxPlatform& platform, const std::string&) {
                        platform.release_keep_awake_lock();
                        return Json{{"ok", true}};
                      }};
  table["holds"] = {false, [](LinuxPlatform& platform, const std::string&) {
                      return value(platform.holds_lock());
                    }};
  table["suspend"] = {false, [](LinuxPlatform& platform, const std::string&) {
                        platform.suspend_now();
                        return Json{{"ok", true}};
                      }};
  table["lid"] = {false, [](LinuxPlatform& platform, const std::string&) {
                    return value(platform.lid_closed());
                  }};
  table["docked"] = {false, [](LinuxPlatform& platform, const std::string&) {
                       return value(optional_json(platform.docked()));
                     }};
  table["logind-reachable"] = {false, [](LinuxPlatform& platform, const std::string&) {
                                 return value(platform.logind_reachable());
                               }};
  // What the engine loop does around the readings of a tick.
  table["ask-lid-ahead"] = {false, [](LinuxPlatform& platform, const std::string&) {
                              platform.ask_lid_ahead();
                              return Json{{"ok", true}};
                            }};
  table["forget-lid-answers"] = {false, [](LinuxPlatform& platform, const std::string&) {
                                   platform.forget_lid_answers();
                                   return Json{{"ok", true}};
                                 }};
  // Reports whether a system bus connection exists once the call has returned.
  table["ensure-system-bus"] = {false, [](LinuxPlatform& platform, const std::string&) {
                                  platform.ensure_system_bus();
                                  return value(platform.system_bus() != nullptr);
                                }};
  table["logind-property"] = {true, [](LinuxPlatform& platform, const std::string& name) {
                                auto property = platform.read_logind_property(name);
                                // Two kinds of null can appear here. A null in place of the whole
                                // value means the property was not read; an object with a type and
                                // a null value means it was read but has no JSON form.
                                return value(property ? value_json(*property) : Json(nullptr));
                              }};
  // Takes and releases the lock the given number of times in a row, for the leak check.
  table["cycle"] = {
      true, [](LinuxPlatform& platform, const std::string& count) {
        // Text that is not a number makes stoul throw, which run() turns into an error line.
        const unsigned long cycles = std::stoul(count);
        for (unsigned long done = 0; done < cycles; ++done) {
          // The counter holds the cycles completed so far, so a failure on the third take reports
          // done 2. Stopping at the first failure keeps that error in the output.
          if (auto taken = platform.take_keep_awake_lock("Leak check"); !taken) {
            return Json{{"ok", false}, {"done", done}, {"error", taken.error().message}};
          }
          platform.release_keep_awake_lock();
        }
        return Json{{"ok", true}, {"done", cycles}};
      }};
}

void add_reading_commands(Table& table) {
  table["power"] = {false, [](LinuxPlatform& platform, const std::string&) {
                      // The reading is taken once and its fields printed from that copy, so they
                      // belong to the same moment.
                      auto reading = platform.power_reading();
                      if (!reading) {
                        return value(nullptr);
                      }
                      return value(Json{{"has_energy", reading->has_energy},
                                        {"full_energy", reading->full_energy},
                                        {"draw", reading->draw},
                                        {"percent", reading->percent},
                                        {"on_charger", reading->on_charger},
                                        {"charging", reading->charging}});
                    }};
  table["heat"] = {false, [](LinuxPlatform& platform, const std::string&) {
                     return value(platform.heat_level());
                   }};
  table["has-lid"] = {
      false, [](LinuxPlatform& platform, const std::string&) { return value(platform.has_lid()); }};
  table["external-display"] = {false, [](LinuxPlatform& platform, const std::string&) {
                                 return value(platform.external_display_connected());
                               }};
}

// The commands that apply and restore keep a reference to the record, so the caller's record must
// outlive the table. It carries what one command saved over to the other.
void add_power_commands(Table& table, kelo::Restore& record) {
  // Whether the journal the power saver writes ahead of its changes takes the write.
  auto journal_works = std::make_shared<bool>(true);
  table["screen"] = {true, [](LinuxPlatform& platform, const std::string& state) {
                       // Checked before the platform is touched, because the choice below treats
                       // whatever is not "off" as "on".
                       if (state != "on" && state != "off") {
                         return Json{{"error", "screen takes on or off"}};
                       }
                       return done_json(platform.set_screen_power(
                           state == "off" ? kelo::ScreenPower::off : kelo::ScreenPower::on));
                     }};
  table["profile"] = {false, [](LinuxPlatform& platform, const std::string&) {
                        auto active = platform.read_active_profile();
                        if (!active) {
                          return value(nullptr);
                        }
                        return value(Json{{"profile", active->profile},
                                          {"service", std::string(active->service.service)}});
                      }};
  // The flag is shared with apply-power-saver through a shared pointer, since the locals of this
  // function are gone when the commands run. A setting stays in force until the next "journal"
  // command.
  table["journal"] = {true, [journal_works](LinuxPlatform&, const std::string& outcome) {
                        if (outcome != "works" && outcome != "fails") {
                          return Json{{"error", "journal takes works or fails"}};
                        }
                        *journal_works = outcome == "works";
                        return Json{{"ok", true}};
                      }};
  table["apply-power-saver"] = {
      false, [&record, journal_works](LinuxPlatform& platform, const std::string&) {
        // What the journal was given each time, and the profile still active at that moment.
        Json journal = Json::array();
        // The callback plays the part of the journal write and lets a test make it fail the way a
        // full disk would.
        auto applied = platform.apply_power_saver(
            record, [&](const kelo::Restore& first) -> kelo::Result<void> {
              // The refusal comes before anything is recorded, so a failed write leaves no entry
              // in the printed journal.
              if (!*journal_works) {
                return kelo::fail("No space left on device");
              }
              // Asking for the profile inside the callback shows the order of events: if the
              // journal is written ahead of the change, the old profile is still the active one
              // here.
              auto active = platform.read_active_profile();
              journal.push_back(Json{{"record", record_json(first)},
                                     {"active", active ? Json(active->profile) : Json(nullptr)}});
              return {};
            });
        // The record and the journal are printed after a failure as well, so a test can see what
        // an unsuccessful attempt left behind.
        Json line = done_json(applied);
        line["record"] = record_json(record);
        line["journal"] = journal;
        return line;
      }};
  // Uses the record as the earlier commands left it. Without an earlier apply-power-saver the
  // platform receives a default-constructed record.
  table["restore-power-saver"] = {false, [&record](LinuxPlatform& platform, const std::string&) {
                                    platform.restore_power_saver(record);
                                    return Json{{"record", record_json(record)}};
                                  }};
  // The argument is handed over unsplit: from standard input, "helper a b" passes "a b" as one
  // argument.
  table["helper"] = {true, [](LinuxPlatform& platform, const std::string& argument) {
                       return value(platform.run_power_helper({argument}));
                     }};
}

// The lid questions without an argument are asked for the power source the platform reads now,
// as the engine asks them; with "-on ac" or "-on battery" for the one given.
void add_lid_policy_commands(Table& table) {
  table["desktop-is-kde"] = {false, [](LinuxPlatform& platform, const std::string&) {
                               return value(platform.desktop_is_kde());
                             }};
  table["kde-lid-action"] = {true, [](LinuxPlatform& platform, const std::string& source) {
                               const auto on_charger = power_source(source);
                               // Tests whether the word was understood, not which source it named:
                               // "battery" gives an optional holding false, which passes this
                               // check and is then dereferenced.
                               if (!on_charger) {
                                 return Json{{"error", "kde-lid-action takes ac or battery"}};
                               }
                               return value(optional_json(platform.kde_lid_action(*on_charger)));
                             }};
  table["lid-close-sleeps"] = {false, [](LinuxPlatform& platform, const std::string&) {
                                 return value(platform.lid_close_sleeps(
                                     kelo::on_charger_or_no_battery(platform.power_reading())));
                               }};
  // Lets a test ask about the other power source without changing what the mock services report.
  table["lid-close-sleeps-on"] = {
      true, [](LinuxPlatform& platform, const std::string& source) {
        const auto on_charger = power_source(source);
        if (!on_charger) {
          return Json{{"error", "lid-close-sleeps-on takes ac or battery"}};
        }
        return value(platform.lid_close_sleeps(*on_charger));
      }};
  table["desktop-handles-lid"] = {false, [](LinuxPlatform& platform, const std::string&) {
                                    return value(platform.desktop_handles_lid(
                                        kelo::on_charger_or_no_battery(platform.power_reading())));
                                  }};
  table["desktop-handles-lid-on"] = {
      true, [](LinuxPlatform& platform, const std::string& source) {
        const auto on_charger = power_source(source);
        if (!on_charger) {
          return Json{{"error", "desktop-handles-lid-on takes ac or battery"}};
        }
        return value(platform.desktop_handles_lid(*on_charger));
      }};
}

// These look at the probe process itself and leave the platform alone. Reading "rss" or "fds"
// before and after "cycle" shows whether taking and releasing the lock leaks.
void add_process_commands(Table& table) {
  table["rss"] = {false, [](LinuxPlatform&, const std::string&) { return value(resident_kib()); }};
  table["fds"] = {
      false, [](LinuxPlatform&, const std::string&) { return value(open_descriptor_count()); }};
  table["sleep-ms"] = {
      true, [](LinuxPlatform&, const std::string& milliseconds) {
        // Blocks the thread that runs the commands, so the next command starts only after the
        // pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(milliseconds)));
        return Json{{"ok", true}};
      }};
}

// Builds the table from its groups. Entries are assigned by name, so a name used twice would
// silently keep just the later command.
Table commands(kelo::Restore& record) {
  Table table;
  add_lock_and_lid_commands(table);
  add_reading_commands(table);
  add_power_commands(table, record);
  add_lid_policy_commands(table);
  add_process_commands(table);
  return table;
}

// Runs one command and prints its line; false when the command is unknown or misused.
bool run(kelo::LinuxPlatform& platform, const std::map<std::string, Command>& table,
         const std::string& name, const std::optional<std::string>& argument) {
  // The name goes in first, so that a line reporting an error also says which command it answers.
  Json line = {{"command", name}};
  bool good = true;
  if (auto found = table.find(name); found == table.end()) {
    line["error"] = "unknown command";
    good = false;
  } else if (found->second.takes_argument && !argument) {
    line["error"] = "missing argument";
    good = false;
  } else {
    try {
      // An exception leaves the line with its command name, gains an error below, and the
      // following commands still run on the same platform.
      line.update(found->second.run(platform, argument.value_or("")));
    } catch (const std::exception& error) {  // a bad number for sleep-ms or cycle
      line["error"] = error.what();
      good = false;
    }
  }
  // Indentation -1 keeps the JSON on one line. Invalid UTF-8 is replaced instead of throwing,
  // which matters because this call is outside the try block. The flush by endl lets a test read
  // each answer through a pipe before it sends the next command.
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The environment gives the starting paths and the options override them, so both must be
  // settled before the platform is constructed.
  kelo::PlatformPaths paths = kelo::PlatformPaths::from_environment();
  size_t next = 0;
  // An option is recognised only with a word after it. A trailing "--power-helper" alone ends the
  // loop and is then answered as an unknown command.
  while (next + 1 < arguments.size() && arguments[next].starts_with("--")) {
    if (arguments[next] == "--acpi-lid-folder") {
      paths.acpi_lid_folder = arguments[next + 1];
    } else if (arguments[next] == "--power-helper") {
      paths.power_helper = arguments[next + 1];
    } else {
      std::cerr << "kelo-platform-probe: unknown option " << arguments[next] << "\n";
      return 2;
    }
    next += 2;
  }

  // One handle serves the whole run, so that state such as a held lock carries over from command
  // to command.
  kelo::LinuxPlatform platform(paths);
  // Declared before the table, whose commands refer to it, and so destroyed after it.
  kelo::Restore record;
  const auto table = commands(record);
  bool good = true;

  if (next < arguments.size()) {
    while (next < arguments.size()) {
      const std::string name = arguments[next++];
      std::optional<std::string> argument;
      // The table decides how the words are split: "take Test holds" runs take with "Test" and
      // then holds. An unknown name consumes no argument, so the word after it is tried as a
      // command.
      if (auto found = table.find(name);
          found != table.end() && found->second.takes_argument && next < arguments.size()) {
        argument = arguments[next++];
      }
      // run() stands on the left so that it is called even after an earlier command went wrong;
      // the other order would skip the rest.
      good = run(platform, table, name, argument) && good;
    }
    return good ? 0 : 2;
  }

  std::string text;
  while (std::getline(std::cin, text)) {
    const size_t space = text.find(' ');
    // Without a space, find gives npos and substr returns the whole line as the name.
    const std::string name = text.substr(0, space);
    // Skips blank lines and also lines that begin with a space, without printing anything.
    if (name.empty()) {
      continue;
    }
    // Known only in this mode, and ends the loop without an output line, just as the end of input
    // does.
    if (name == "quit") {
      break;
    }
    std::optional<std::string> argument;
    // "take Some reason" has its space at 4 and gives "Some reason", inner spaces kept. "take "
    // gives an empty argument, which counts as given, while "take" gives none and is refused.
    if (space != std::string::npos) {
      argument = text.substr(space + 1);
    }
    good = run(platform, table, name, argument) && good;
  }
  return good ? 0 : 2;
}
