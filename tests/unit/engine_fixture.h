#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/settings_store.h"
#include "engine/engine.h"
#include "fake_platform.h"
#include "temp_dir.h"

namespace kelo::testing {

/// A running engine on a fake machine. The test plays the detector: `agents`, `snapshot`,
/// `top_cpu` and `agent_pids` are what the next tick's scan finds.
class EngineFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kStart = 1'700'000'000;

  /// Starts the engine with `settings` in `config.json` at `kStart`.
  void start(const Settings& settings = {}) {
    SettingsStore(dir.path()).save(settings);
    engine = std::make_unique<Engine>(dir.path(), platform.capabilities(), apps);
    now = kStart;
    engine->start(now);
  }

  /// One tick `seconds` after the previous one.
  void tick(std::uint64_t seconds = 2) {
    now += seconds;
    engine->tick(now, AgentScan{snapshot, agents, agent_pids, top_cpu});
  }
  /// A tick whose process scan failed.
  void tick_without_scan(std::uint64_t seconds = 2) {
    now += seconds;
    engine->tick(now, std::nullopt);
  }
  /// Ticks every 2 seconds until `seconds` have passed.
  void run(std::uint64_t seconds) {
    for (std::uint64_t passed = 0; passed + 2 <= seconds; passed += 2) {
      tick();
    }
  }

  /// An agent record as the detector makes it.
  static AgentActivity agent(std::string id, std::string name, std::uint64_t last_active,
                             std::uint32_t instances = 1) {
    AgentActivity record;
    record.id = std::move(id);
    record.name = std::move(name);
    record.last_active = last_active;
    record.instances = instances;
    record.root_pid = 4000;
    return record;
  }
  /// Codex, last active at `last_active`.
  static AgentActivity codex(std::uint64_t last_active) {
    auto record = agent("codex", "Codex", last_active);
    record.process_names = {"codex"};
    return record;
  }

  static ProcessInfo process(pid_t pid, std::string name, bool owned = true) {
    ProcessInfo info;
    info.pid = pid;
    info.parent_pid = 1;
    info.name = std::move(name);
    info.args = {info.name};
    info.start_time = 1000 + static_cast<std::uint64_t>(pid);
    info.owned = owned;
    return info;
  }

  const EngineState& state() const { return engine->state(); }
  std::optional<std::string> reason() const { return state().decision.reason; }

  TempDir dir;
  FakePlatform platform;
  FakeAppControl apps;
  std::unique_ptr<Engine> engine;
  std::uint64_t now = kStart;

  std::vector<AgentActivity> agents;
  ProcessSnapshot snapshot;
  std::vector<ProcessCpu> top_cpu;
  std::set<pid_t> agent_pids;
};

}  // namespace kelo::testing
