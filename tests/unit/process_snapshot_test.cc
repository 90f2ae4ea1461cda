#include "ai/process_snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "agent_test_processes.h"
#include "temp_dir.h"
#include "util/process_stat.h"

namespace kelo {
namespace {

using testing::copy_program;
using testing::SpawnedProcesses;
using testing::TempDir;

const ProcessInfo* find_pid(const ProcessSnapshot& snapshot, pid_t pid) {
  auto found = std::ranges::find(snapshot, pid, &ProcessInfo::pid);
  return found == snapshot.end() ? nullptr : &*found;
}

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

/// A stat line as the kernel writes it, with the fields the snapshot reads set.
std::string stat_line(pid_t pid, std::string_view comm, pid_t parent, std::uint64_t user,
                      std::uint64_t system, std::uint64_t start) {
  return std::to_string(pid) + " (" + std::string(comm) + ") S " + std::to_string(parent) +
         " 1 1 0 -1 4194304 100 0 0 0 " + std::to_string(user) + " " + std::to_string(system) +
         " 0 0 20 0 1 0 " + std::to_string(start) + " 1000 100 18446744073709551615\n";
}

TEST(ProcessSnapshot, ReadsARealProcessByItsExecutableName) {
  TempDir dir;
  SpawnedProcesses processes;
  const auto program = copy_program("/bin/sleep", dir / "Slack.EXE");
  const pid_t pid = processes.start({program, {"slack-helper", "600", "1"}}).pid;

  const ProcessSnapshot snapshot = take_process_snapshot();
  const ProcessInfo* process = find_pid(snapshot, pid);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->name, "slack");
  EXPECT_EQ(process->args, (std::vector<std::string>{"slack-helper", "600", "1"}));
  EXPECT_EQ(process->exe, std::filesystem::canonical(program).string());
  EXPECT_EQ(process->parent_pid, ::getpid());
  EXPECT_EQ(process->start_time, process_start_time(pid));
  EXPECT_TRUE(process->owned);

  // Our own process is in it; kernel threads (kthreadd is pid 2 when visible) are not.
  EXPECT_NE(find_pid(snapshot, ::getpid()), nullptr);
  for (const ProcessInfo& each : snapshot) {
    EXPECT_FALSE(each.args.empty()) << each.pid;
  }
}

TEST(ProcessSnapshot, AProgramDeletedWhileRunningKeepsItsName) {
  TempDir dir;
  SpawnedProcesses processes;
  const auto program = copy_program("/bin/sleep", dir / "codex");
  const pid_t pid = processes.start({program, {"codex", "600"}}).pid;
  std::filesystem::remove(program);

  const ProcessSnapshot snapshot = take_process_snapshot();
  const ProcessInfo* process = find_pid(snapshot, pid);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->exe, (dir.path() / "codex").string());
  EXPECT_EQ(process->name, "codex");
}

TEST(ProcessSnapshot, ReadsOddAndBrokenEntriesOfAProcTree) {
  TempDir proc;
  const std::uint64_t nanoseconds_per_tick = 1'000'000'000 / clock_ticks_per_second();
  // A command name with spaces and parentheses, a command line without NULs, an exe link
  // of a deleted Windows-style program.
  write(proc / "120/stat", stat_line(120, "my (odd) ) name", 7, 150, 50, 4242));
  write(proc / "120/cmdline", "node server.js --port 80");
  std::filesystem::create_symlink("/opt/App/Tool.EXE (deleted)", proc / "120/exe");
  // No exe link: the command name gives the name.
  write(proc / "121/stat", stat_line(121, "Python3", 120, 0, 0, 5000));
  write(proc / "121/cmdline", std::string("python3\0-c\0\0x\0", 14));
  // Someone else's process: its exe link is never read.
  write(proc / "122/stat", stat_line(122, "other", 1, 0, 0, 1));
  write(proc / "122/cmdline", std::string("other\0", 6));
  std::filesystem::create_symlink("/usr/bin/claude", proc / "122/exe");
  ASSERT_EQ(::chown((proc / "122").c_str(), ::getuid() + 12345, 0), 0);
  // Skipped: a kernel thread, a process gone before its command line was read, a stat that
  // doesn't parse, an unreadable stat, names that are no pid.
  write(proc / "130/stat", stat_line(130, "kworker/0:1", 2, 0, 0, 1));
  write(proc / "130/cmdline", "");
  write(proc / "131/stat", stat_line(131, "gone", 1, 0, 0, 1));
  write(proc / "132/stat", "132 (broken");
  write(proc / "132/cmdline", std::string("broken\0", 7));
  write(proc / "133/cmdline", std::string("nostat\0", 7));
  write(proc / "4294967296/stat", stat_line(1, "huge", 1, 0, 0, 1));
  write(proc / "4294967296/cmdline", std::string("huge\0", 5));
  write(proc / "12a/stat", stat_line(1, "letters", 1, 0, 0, 1));
  write(proc / "12a/cmdline", std::string("letters\0", 8));
  write(proc / "uptime", "100.00 50.00\n");

  ProcessSnapshot snapshot = take_process_snapshot(proc.path());
  std::ranges::sort(snapshot, {}, &ProcessInfo::pid);
  ASSERT_EQ(snapshot.size(), 3u);

  const ProcessInfo& odd = snapshot[0];
  EXPECT_EQ(odd.pid, 120);
  EXPECT_EQ(odd.parent_pid, 7);
  EXPECT_EQ(odd.args, std::vector<std::string>{"node server.js --port 80"});
  EXPECT_EQ(odd.exe, "/opt/App/Tool.EXE");
  EXPECT_EQ(odd.name, "tool");
  EXPECT_EQ(odd.cpu_time_ns, 200 * nanoseconds_per_tick);
  EXPECT_EQ(odd.start_time, 4242u);
  EXPECT_TRUE(odd.owned);

  const ProcessInfo& by_comm = snapshot[1];
  EXPECT_EQ(by_comm.exe, std::nullopt);
  EXPECT_EQ(by_comm.name, "python3");
  EXPECT_EQ(by_comm.args, (std::vector<std::string>{"python3", "-c", "", "x"}));

  const ProcessInfo& foreign = snapshot[2];
  EXPECT_FALSE(foreign.owned);
  EXPECT_EQ(foreign.exe, std::nullopt);
  EXPECT_EQ(foreign.name, "other");
}

TEST(ProcessSnapshot, AMissingProcTreeGivesNothing) {
  EXPECT_TRUE(take_process_snapshot("/nonexistent/proc").empty());
}

TEST(ProcessSnapshot, ProcessesEndingDuringTheSnapshotAreNoError) {
  // Short-lived children race every read of the snapshot: whatever is caught half way must be
  // skipped or read whole, never reported half read.
  std::atomic<bool> stop = false;
  std::thread churn([&stop] {
    while (!stop) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::_exit(0);
      }
      if (pid > 0) {
        ::waitpid(pid, nullptr, 0);
      }
    }
  });
  for (int round = 0; round < 5; ++round) {
    for (const ProcessInfo& process : take_process_snapshot()) {
      ASSERT_FALSE(process.args.empty());
      ASSERT_FALSE(process.name.empty());
    }
  }
  stop = true;
  churn.join();
}

}  // namespace
}  // namespace kelo
