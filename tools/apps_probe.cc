// kelo-apps-probe: runs the real app slowing and pausing against the machine's process table,
// one command per line on standard input, one JSON line per command on standard output. The
// integration tests use it as the process that makes the changes (and then kill it).
//
//   kelo-apps-probe --within PID --rules JSON [--holds PID,...]
//
// Only processes below --within are treated as the user's own, so a test never touches
// processes it did not start. --rules maps app names to "slow" or "pause"; agents are found by
// the real detector. Commands:
//   spawn PATH    start PATH with the argument 300 as a child of this probe; prints its pid
//   apply         one pass of the app rules; prints the journal
//   reapply       the same after a change of rules ("rules JSON" first)
//   rules JSON    replace the rules
//   restore       put back what the journal holds; prints what is left

#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "ai/agent_detector.h"
#include "ai/process_snapshot.h"
#include "core/kelo_folder.h"
#include "core/settings.h"
#include "platform/linux/linux_app_control.h"
#include "util/json.h"

extern char** environ;

namespace {

using kelo::Json;

kelo::Json journal_json(const std::vector<kelo::Touched>& touched) {
  Json list = Json::array();
  for (const auto& entry : touched) {
    list.push_back({{"pid", entry.pid},
                    {"exe", entry.exe},
                    {"paused", entry.paused},
                    {"previous", entry.previous},
                    {"unit", entry.unit ? Json(*entry.unit) : Json(nullptr)}});
  }
  return list;
}

std::map<std::string, kelo::AppRule> parse_rules(const std::string& text) {
  std::map<std::string, kelo::AppRule> rules;
  if (auto json = kelo::parse_json(text); json && json->is_object()) {
    for (const auto& [name, word] : json->items()) {
      if (auto rule =
              word.is_string() ? kelo::parse_app_rule(word.get<std::string>()) : std::nullopt) {
        rules[name] = *rule;
      }
    }
  }
  return rules;
}

// The user's own processes, as far as this probe may touch them: those below `root`.
kelo::ProcessSnapshot confined_snapshot(pid_t root) {
  kelo::ProcessSnapshot snapshot = kelo::take_process_snapshot();
  std::map<pid_t, pid_t> parents;
  for (const auto& process : snapshot) {
    parents[process.pid] = process.parent_pid;
  }
  for (auto& process : snapshot) {
    bool below = false;
    pid_t pid = process.parent_pid;
    for (int step = 0; step < 64 && pid > 1 && !below; ++step) {
      below = pid == root;
      auto parent = parents.find(pid);
      pid = parent == parents.end() ? 0 : parent->second;
    }
    process.owned = process.owned && below;
  }
  return snapshot;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t within = 0;
  kelo::Settings settings;
  std::set<pid_t> holds;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--within") {
      within = std::stoi(value);
    } else if (option == "--rules") {
      settings.app_rules = parse_rules(value);
    } else if (option == "--holds") {
      holds.insert(std::stoi(value));
    }
  }
  if (within <= 0) {
    std::cerr << "kelo-apps-probe: --within PID is required\n";
    return 2;
  }
  kelo::LinuxPlatform platform = kelo::LinuxPlatform::probe();
  const auto folder = kelo::kelo_folder();
  kelo::LinuxAppControl control(platform, folder);
  kelo::AgentDetector detector;
  std::vector<kelo::Touched> touched = kelo::load_touched(folder);

  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    Json reply;
    if (command == "spawn") {
      std::string program = argument;
      char seconds[] = "300";
      char* child_argv[] = {program.data(), seconds, nullptr};
      pid_t child = 0;
      reply = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, child_argv, environ) == 0
                  ? Json(child)
                  : Json(nullptr);
    } else if (command == "rules") {
      settings.app_rules = parse_rules(argument);
      reply = true;
    } else if (command == "apply" || command == "reapply") {
      const auto snapshot = confined_snapshot(within);
      const auto now = static_cast<std::uint64_t>(::time(nullptr));
      detector.detect(snapshot, settings, now);
      kelo::AppRulesPass pass{snapshot, settings, kelo::Preset::full_speed, detector.agent_pids(),
                              holds,    touched};
      if (command == "apply") {
        reply = {{"saved", control.apply_app_rules(pass).has_value()},
                 {"touched", journal_json(touched)}};
      } else {
        reply = {{"saved", control.reapply_app_rules(pass).has_value()},
                 {"touched", journal_json(touched)}};
      }
    } else if (command == "restore") {
      touched = control.restore_apps(touched, {});
      (void)kelo::save_touched(folder, touched);
      reply = {{"touched", journal_json(touched)}};
    } else {
      reply = {{"error", "unknown command"}};
    }
    std::cout << reply.dump() << std::endl;
  }
  return 0;
}
