#include "ai/process_snapshot.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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

/// The same line followed by the fields up to 52, with the stack start (field 28) set: the
/// memory layout that moves when a process execs.
std::string stat_line_with_stack(pid_t pid, std::string_view comm, std::uint64_t start,
                                 std::uint64_t stack) {
  std::string line = stat_line(pid, comm, 1, 0, 0, start);
  line.pop_back();
  line += " 4194304 4202496 " + std::to_string(stack);
  for (int field = 29; field <= 52; ++field) {
    line += " 0";
  }
  return line + "\n";
}

/// Waits until the process's command line contains `text`; false after ten seconds.
bool wait_for_command_line(pid_t pid, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string line{std::istreambuf_iterator<char>(file), {}};
    if (line.find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

/// Waits until the process runs `program`; false after ten seconds.
bool wait_for_exe(pid_t pid, const std::filesystem::path& program) {
  const auto expected = std::filesystem::canonical(program);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == expected) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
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

TEST(ProcessScanner, ReadsAProcessAgainWhenStatShowsAnotherProgram) {
  // What stat shows changes in each case; the program behind the pid is another one.
  struct Case {
    const char* name;
    std::string later_stat;
  };
  const Case cases[] = {
      {"pid reused by a later process", stat_line_with_stack(300, "sleep", 900, 0x7ff0)},
      {"exec into a program of another name", stat_line_with_stack(300, "codex", 100, 0x7ff0)},
      {"exec into a program of the same name", stat_line_with_stack(300, "sleep", 100, 0x7fe0)},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    TempDir proc;
    write(proc / "300/stat", stat_line_with_stack(300, "sleep", 100, 0x7ff0));
    write(proc / "300/cmdline", std::string("sleep\0"
                                            "600\0",
                                            10));
    std::filesystem::create_symlink("/usr/bin/sleep", proc / "300/exe");
    ProcessScanner scanner(proc.path());
    const ProcessSnapshot first = scanner.scan();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].name, "sleep");

    write(proc / "300/stat", each.later_stat);
    write(proc / "300/cmdline", std::string("codex\0exec\0", 11));
    std::filesystem::remove(proc / "300/exe");
    std::filesystem::create_symlink("/opt/codex/Codex", proc / "300/exe");
    const ProcessSnapshot later = scanner.scan();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].name, "codex");
    EXPECT_EQ(later[0].exe, "/opt/codex/Codex");
    EXPECT_EQ(later[0].args, (std::vector<std::string>{"codex", "exec"}));
  }
}

TEST(ProcessScanner, KeepsUpWithProcessesComingAndGoing) {
  TempDir proc;
  write(proc / "10/stat", stat_line(10, "first", 1, 1, 1, 5));
  write(proc / "10/cmdline", std::string("first\0", 6));
  ProcessScanner scanner(proc.path());
  ASSERT_EQ(scanner.scan().size(), 1u);

  std::filesystem::remove_all(proc / "10");
  write(proc / "11/stat", stat_line(11, "second", 1, 7, 3, 6));
  write(proc / "11/cmdline", std::string("second\0", 7));
  ProcessSnapshot snapshot = scanner.scan();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].pid, 11);
  EXPECT_EQ(snapshot[0].args, std::vector<std::string>{"second"});
  // CPU time and parent come from stat on every scan.
  write(proc / "11/stat", stat_line(11, "second", 10, 70, 30, 6));
  snapshot = scanner.scan();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].parent_pid, 10);
  EXPECT_EQ(snapshot[0].cpu_time_ns, 100 * (1'000'000'000 / clock_ticks_per_second()));
}

TEST(ProcessScanner, WritesOverTheStorageItIsGivenWithNothingOfItShowingThrough) {
  TempDir proc;
  for (pid_t pid = 20; pid < 23; ++pid) {
    write(proc / std::to_string(pid) / "stat", stat_line(pid, "sleep", 1, 0, 0, 5));
    write(proc / std::to_string(pid) / "cmdline", std::string("sleep\0", 6));
  }
  ProcessScanner scanner(proc.path());
  ProcessSnapshot storage = scanner.scan();
  ASSERT_EQ(storage.size(), 3u);
  // An earlier snapshot with more entries than there are processes now, each holding what
  // none of them has.
  storage.reserve(8);
  storage.resize(5);
  for (ProcessInfo& stale : storage) {
    stale = ProcessInfo{.pid = 99,
                        .parent_pid = 98,
                        .name = "stale",
                        .args = {"stale", "--long", "argument list"},
                        .exe = "/opt/stale/program",
                        .cpu_time_ns = 7,
                        .start_time = 8,
                        .owned = false};
  }
  const ProcessInfo* room = storage.data();
  const ProcessSnapshot snapshot = scanner.scan(std::move(storage));
  EXPECT_EQ(snapshot.data(), room);
  ASSERT_EQ(snapshot.size(), 3u);
  for (pid_t pid = 20; pid < 23; ++pid) {
    const ProcessInfo* process = find_pid(snapshot, pid);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->parent_pid, 1);
    EXPECT_EQ(process->name, "sleep");
    EXPECT_EQ(process->args, std::vector<std::string>{"sleep"});
    EXPECT_EQ(process->exe, std::nullopt) << "the fake tree has no executable links";
    EXPECT_EQ(process->cpu_time_ns, 0u);
    EXPECT_EQ(process->start_time, 5u);
    EXPECT_TRUE(process->owned);
  }
}

TEST(ProcessScanner, ListsTheTreeAgainOnlyWhenTheKernelMayHaveMadeATask) {
  // A tree of this process's own namespace (its `self` names this process) whose loadavg ends
  // in the number of tasks and the last pid handed out.
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    const char* self_target;
    bool counter;
    bool added_process_seen_at_once;
  };
  const Case cases[] = {
      {"counter of this namespace", self.c_str(), true, false},
      {"counter of another namespace", "1", true, true},
      {"no counter", self.c_str(), false, true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    TempDir proc;
    const auto add_process = [&](pid_t pid) {
      write(proc / std::to_string(pid) / "stat", stat_line(pid, "sleep", 1, 0, 0, 5));
      write(proc / std::to_string(pid) / "cmdline", std::string("sleep\0", 6));
    };
    add_process(10);
    std::filesystem::create_symlink(each.self_target, proc / "self");
    if (each.counter) {
      write(proc / "loadavg", "0.00 0.01 0.05 1/120 4000\n");
    }
    ProcessScanner scanner(proc.path());
    ASSERT_EQ(scanner.scan().size(), 1u);

    // Only the running count moved: no task was made since the listing.
    add_process(11);
    if (each.counter) {
      write(proc / "loadavg", "0.40 0.01 0.05 3/120 4000\n");
    }
    EXPECT_EQ(scanner.scan().size(), each.added_process_seen_at_once ? 2u : 1u);

    write(proc / "loadavg", "0.40 0.01 0.05 1/121 4001\n");
    EXPECT_EQ(scanner.scan().size(), 2u);
  }
}

TEST(ProcessScanner, ListsTheTreeNowAndThenThoughTheCounterStandsStill) {
  TempDir proc;
  std::filesystem::create_symlink(std::to_string(::getpid()), proc / "self");
  write(proc / "loadavg", "0.00 0.01 0.05 1/120 4000\n");
  ProcessScanner scanner(proc.path());
  ASSERT_TRUE(scanner.scan().empty());
  write(proc / "12/stat", stat_line(12, "sleep", 1, 0, 0, 5));
  write(proc / "12/cmdline", std::string("sleep\0", 6));
  int scans = 1;
  while (scanner.scan().empty() && scans < 100) {
    ++scans;
  }
  EXPECT_LT(scans, 100);
}

TEST(ProcessScanner, FollowsRealProcessesStartingAndEndingBetweenScans) {
  SpawnedProcesses processes;
  ProcessScanner scanner;
  const pid_t first = processes.start({"/bin/sleep", {"sleep", "600"}}).pid;
  ASSERT_NE(find_pid(scanner.scan(), first), nullptr);
  EXPECT_NE(find_pid(scanner.scan(), first), nullptr);

  // Ends without any task being made: the next scan reads it from the last listing and finds
  // it gone.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_EQ(::waitpid(first, nullptr, 0), first);
  EXPECT_EQ(find_pid(scanner.scan(), first), nullptr);

  const pid_t second = processes.start({"/bin/sleep", {"sleep", "600"}}).pid;
  const ProcessSnapshot snapshot = scanner.scan();
  ASSERT_NE(find_pid(snapshot, second), nullptr);
  EXPECT_EQ(find_pid(snapshot, second)->name, "sleep");
}

TEST(ProcessScanner, APrivilegedProcessThatHandsItselfToTheUserIsTheUsersOnTheNextScan) {
  // A daemon's session process drops to the user without an exec: nothing in its stat line
  // changes, only the owner of its folder.
  TempDir proc;
  write(proc / "70/stat", stat_line_with_stack(70, "sshd", 100, 0x7ff0));
  write(proc / "70/cmdline", std::string("sshd: user\0", 11));
  std::filesystem::create_symlink("/usr/sbin/sshd", proc / "70/exe");
  ASSERT_EQ(::chown((proc / "70").c_str(), ::getuid() + 12345, 0), 0);
  ProcessScanner scanner(proc.path());
  ProcessSnapshot snapshot = scanner.scan();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_FALSE(snapshot[0].owned);
  EXPECT_EQ(snapshot[0].exe, std::nullopt);

  ASSERT_EQ(::chown((proc / "70").c_str(), ::getuid(), 0), 0);
  snapshot = scanner.scan();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_TRUE(snapshot[0].owned);
  EXPECT_EQ(snapshot[0].exe, "/usr/sbin/sshd");
}

TEST(ProcessScanner, TheRecordsOfEndedProcessesAreReleasedWithTheirFiles) {
  const auto open_files = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  TempDir proc;
  for (pid_t pid = 200; pid < 260; ++pid) {
    write(proc / std::to_string(pid) / "stat", stat_line(pid, "sleep", 1, 0, 0, 5));
    write(proc / std::to_string(pid) / "cmdline", std::string("sleep\0", 6));
  }
  const auto before = open_files();
  ProcessScanner scanner(proc.path());
  ASSERT_EQ(scanner.scan().size(), 60u);
  EXPECT_GT(open_files(), before + 50);

  // One ends, and in the same scan a process shows up that is gone before its command line is
  // read: the root folder and 59 stat files stay open.
  std::filesystem::remove_all(proc / "259");
  write(proc / "300/stat", stat_line(300, "brief", 1, 0, 0, 9));
  EXPECT_EQ(scanner.scan().size(), 59u);
  EXPECT_EQ(open_files(), before + 60);

  // All but one end.
  for (pid_t pid = 201; pid < 259; ++pid) {
    std::filesystem::remove_all(proc / std::to_string(pid));
  }
  const ProcessSnapshot snapshot = scanner.scan();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].pid, 200);
  EXPECT_EQ(open_files(), before + 2);
}

/// A kernel thread's stat line for `pid`.
std::string kernel_thread_line(pid_t pid, const std::string& name) {
  std::string line = stat_line_with_stack(pid, name, 100, 0);
  const std::string user_flags = " 4194304 ";
  line.replace(line.find(user_flags), user_flags.size(), " 2129984 ");
  return line;
}

TEST(ProcessScanner, AKernelThreadThatExecsAProgramIsReadThen) {
  // Older kernels start their user-mode helpers (modprobe, a core dump handler) as kernel
  // threads that exec a program under the same pid and start time at once. Kernel threads and
  // zombies stay out of every snapshot while the scanner keeps their pids between scans.
  TempDir proc;
  write(proc / "50/stat", kernel_thread_line(50, "kworker/u8:2"));
  write(proc / "50/cmdline", "");
  write(proc / "51/stat", stat_line_with_stack(51, "sleep", 100, 0x7ff0));
  write(proc / "51/cmdline", std::string("sleep\0"
                                         "600\0",
                                         10));
  ProcessScanner scanner(proc.path());
  ProcessSnapshot snapshot = scanner.scan();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].pid, 51);

  std::string zombie_line = stat_line_with_stack(51, "sleep", 100, 0x7ff0);
  zombie_line.replace(zombie_line.find(") S "), 4, ") Z ");
  write(proc / "51/stat", zombie_line);
  write(proc / "51/cmdline", "");
  write(proc / "50/stat", stat_line_with_stack(50, "modprobe", 100, 0x7ff0));
  write(proc / "50/cmdline", std::string("/sbin/modprobe\0-q\0", 18));
  std::filesystem::create_symlink("/usr/sbin/modprobe", proc / "50/exe");
  snapshot = scanner.scan();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].pid, 50);
  EXPECT_EQ(snapshot[0].name, "modprobe");
  EXPECT_EQ(snapshot[0].exe, "/usr/sbin/modprobe");
  EXPECT_EQ(snapshot[0].args, (std::vector<std::string>{"/sbin/modprobe", "-q"}));
}

TEST(ProcessScanner, AKernelThreadSeenTwiceIsNotReadAgainUntilItsPidIsAnotherProcesss) {
  TempDir proc;
  write(proc / "60/stat", kernel_thread_line(60, "kworker/0:1"));
  write(proc / "60/cmdline", "");
  ProcessScanner scanner(proc.path());
  EXPECT_TRUE(scanner.scan().empty());
  EXPECT_TRUE(scanner.scan().empty());

  // Its line is not read again: a program line in its place (which a kernel never writes for a
  // thread) goes unseen.
  write(proc / "60/stat", stat_line_with_stack(60, "sleep", 100, 0x7ff0));
  write(proc / "60/cmdline", std::string("sleep\0", 6));
  EXPECT_TRUE(scanner.scan().empty());

  // The thread ends and a process takes its pid: a new folder, read at once.
  std::filesystem::remove_all(proc / "60");
  write(proc / "60/stat", stat_line_with_stack(60, "sleep", 900, 0x7ff0));
  write(proc / "60/cmdline", std::string("sleep\0", 6));
  const ProcessSnapshot snapshot = scanner.scan();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].pid, 60);
  EXPECT_EQ(snapshot[0].start_time, 900u);
}

TEST(ProcessScanner, ASnapshotHasRoomForItsProcessesNotForTheKernelThreads) {
  // A machine with many cores runs hundreds of kernel threads. A table sized by them would look
  // like one left by a crowd of processes, which the engine does not lend to the next scan.
  TempDir proc;
  for (pid_t pid = 2; pid < 402; ++pid) {
    write(proc / std::to_string(pid) / "stat",
          kernel_thread_line(pid, "kworker/" + std::to_string(pid)));
    write(proc / std::to_string(pid) / "cmdline", "");
  }
  for (pid_t pid = 500; pid < 503; ++pid) {
    write(proc / std::to_string(pid) / "stat", stat_line(pid, "sleep", 1, 0, 0, 5));
    write(proc / std::to_string(pid) / "cmdline", std::string("sleep\0", 6));
  }
  ProcessScanner scanner(proc.path());
  ProcessSnapshot snapshot = scanner.scan();
  for (int scan = 0; scan < 3; ++scan) {
    snapshot = scanner.scan(ProcessSnapshot{});
    ASSERT_EQ(snapshot.size(), 3u);
    EXPECT_LT(snapshot.capacity(), 3u + 256u);
  }
}

TEST(ProcessScanner, ProcessesBeyondTheKeptFilesReadTheSame) {
  // The scanner keeps stat files open only within a share of the descriptor limit; with a
  // tight limit most processes are read by their paths, and must read the same.
  TempDir proc;
  for (pid_t pid = 40; pid < 46; ++pid) {
    write(proc / std::to_string(pid) / "stat", stat_line_with_stack(pid, "sleep", 100, 0x7ff0));
    write(proc / std::to_string(pid) / "cmdline", std::string("sleep\0"
                                                              "600\0",
                                                              10));
    std::filesystem::create_symlink("/usr/bin/sleep", proc / std::to_string(pid) / "exe");
  }
  ASSERT_EQ(::chown((proc / "41").c_str(), ::getuid() + 12345, 0), 0);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit tight = limit;
  tight.rlim_cur = 4;  // two kept files
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  ProcessScanner limited(proc.path());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ProcessScanner roomy(proc.path());

  const auto as_text = [](ProcessSnapshot snapshot) {
    std::ranges::sort(snapshot, {}, &ProcessInfo::pid);
    std::string text;
    for (const ProcessInfo& each : snapshot) {
      text += std::to_string(each.pid) + " " + each.name + " " + each.exe.value_or("-") + " " +
              (each.owned ? "owned" : "foreign") + " " + std::to_string(each.start_time);
      for (const std::string& arg : each.args) {
        text += " " + arg;
      }
      text += "\n";
    }
    return text;
  };
  const std::string first = as_text(roomy.scan());
  EXPECT_EQ(as_text(limited.scan()), first);
  EXPECT_NE(first.find("41 sleep - foreign"), std::string::npos) << first;

  // Two processes exec into another program; one ends and a new process gets its pid (its
  // folder is made anew, as procfs does).
  for (const char* pid : {"40", "44"}) {
    write(proc / pid / "stat", stat_line_with_stack(std::stoi(pid), "codex", 100, 0x7ff0));
    write(proc / pid / "cmdline", std::string("codex\0", 6));
    std::filesystem::remove(proc / pid / "exe");
    std::filesystem::create_symlink("/opt/codex", proc / pid / "exe");
  }
  std::filesystem::remove_all(proc / "45");
  write(proc / "45/stat", stat_line_with_stack(45, "sleep", 700, 0x7ff0));
  write(proc / "45/cmdline", std::string("sleep\0"
                                         "5\0",
                                         8));
  const std::string later = as_text(roomy.scan());
  EXPECT_EQ(as_text(limited.scan()), later);
  EXPECT_NE(later.find("40 codex /opt/codex owned 100 codex"), std::string::npos) << later;
  EXPECT_NE(later.find("44 codex /opt/codex owned 100 codex"), std::string::npos) << later;
  EXPECT_NE(later.find("45 sleep - owned 700 sleep 5"), std::string::npos) << later;
}

TEST(ProcessScanner, FollowsRealProcessesThatExecIntoAnotherProgram) {
  // A shell that waits for a file and then execs: into a program of another name, and into
  // another file of the same name (the command name stays, only the memory layout moves).
  struct Case {
    const char* name;
    const char* target;
    const char* expected_name;
  };
  for (const Case& each : {Case{"new name", "codex", "codex"}, Case{"same name", "tool", "tool"}}) {
    SCOPED_TRACE(each.name);
    TempDir dir;
    SpawnedProcesses processes;
    const auto shell = copy_program("/bin/sh", dir / "first/tool");
    const auto target = copy_program("/bin/sh", dir / "second" / each.target);
    const std::string go = (dir / "go").string();
    const std::string script = "while [ ! -e " + go + " ]; do sleep 0.01; done; exec " +
                               target.string() + " -c 'while :; do sleep 1; done' exec-done";
    const pid_t pid = processes.start({shell, {"tool", "-c", script}}).pid;

    ProcessScanner scanner;
    const ProcessSnapshot before = scanner.scan();
    const ProcessInfo* process = find_pid(before, pid);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->name, "tool");
    EXPECT_EQ(process->exe, std::filesystem::canonical(shell).string());

    write(go, "");
    // The link changes early in the exec, the command line only once the new program's stack
    // is set up: a scan in between finds no command line and leaves the process out.
    ASSERT_TRUE(wait_for_exe(pid, target));
    ASSERT_TRUE(wait_for_command_line(pid, "exec-done"));
    const ProcessSnapshot after = scanner.scan();
    process = find_pid(after, pid);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->name, each.expected_name);
    EXPECT_EQ(process->exe, std::filesystem::canonical(target).string());
    ASSERT_EQ(process->args.size(), 4u);
    EXPECT_EQ(process->args[3], "exec-done");
  }
}

TEST(ProcessScanner, AnInterpretersCommandLineIsReadAfreshOnEveryScan) {
  // Its command line is kept open after the first scans; it must still show each rewrite, and
  // never the line of a process that ended and left its pid to another with the same stat.
  TempDir proc;
  const auto start = [&](std::string_view command_line) {
    write(proc / "80/stat", stat_line_with_stack(80, "python3", 100, 0x7ff0));
    write(proc / "80/cmdline", command_line);
    std::filesystem::create_symlink("/usr/bin/python3", proc / "80/exe");
  };
  start(std::string("python3\0server.py\0", 18));
  ProcessScanner scanner(proc.path());
  const auto args_now = [&] {
    const ProcessSnapshot snapshot = scanner.scan();
    return snapshot.size() == 1 ? snapshot[0].args : std::vector<std::string>{"(not one)"};
  };
  EXPECT_EQ(args_now(), (std::vector<std::string>{"python3", "server.py"}));
  EXPECT_EQ(args_now(), (std::vector<std::string>{"python3", "server.py"}));

  write(proc / "80/cmdline", std::string("python3\0codex-marker\0", 21));
  EXPECT_EQ(args_now(), (std::vector<std::string>{"python3", "codex-marker"}));

  std::filesystem::remove_all(proc / "80");
  start(std::string("python3\0other.py\0", 17));
  EXPECT_EQ(args_now(), (std::vector<std::string>{"python3", "other.py"}));
}

TEST(ProcessScanner, FollowsAnInterpretersNewMarker) {
  // Python execs itself with an agent's marker, then rewrites that argument in place as a
  // process title would: neither its name nor, the second time, anything stat shows changes.
  TempDir dir;
  write(dir / "agent.py", R"py(import ctypes, os, sys, time
def wait(name):
    while not os.path.exists(os.path.join(sys.argv[2], name)):
        time.sleep(0.01)
if sys.argv[1] == "plain":
    wait("exec")
    os.execv("/usr/bin/python3", ["/usr/bin/python3", sys.argv[0], "@openai/codex--", sys.argv[2]])
wait("rewrite")
arg_start = int(open("/proc/self/stat").read().rsplit(")", 1)[1].split()[45])
offset = open("/proc/self/cmdline", "rb").read().index(b"@openai/codex--")
ctypes.memmove(arg_start + offset, b"@github/copilot", 15)
while True:
    time.sleep(1)
)py");
  SpawnedProcesses processes;
  const pid_t pid =
      processes
          .start({"/usr/bin/python3",
                  {"python3", (dir / "agent.py").string(), "plain", dir.path().string()}})
          .pid;
  ProcessScanner scanner;
  const auto args_now = [&]() -> std::vector<std::string> {
    const ProcessSnapshot snapshot = scanner.scan();
    const ProcessInfo* process = find_pid(snapshot, pid);
    return process ? process->args : std::vector<std::string>{"(not found)"};
  };
  const std::string script = (dir / "agent.py").string();
  EXPECT_EQ(args_now(),
            (std::vector<std::string>{"python3", script, "plain", dir.path().string()}));

  write(dir / "exec", "");
  ASSERT_TRUE(wait_for_command_line(pid, "@openai/codex--"));
  const std::string python = "/usr/bin/python3";
  EXPECT_EQ(args_now(),
            (std::vector<std::string>{python, script, "@openai/codex--", dir.path().string()}));

  write(dir / "rewrite", "");
  ASSERT_TRUE(wait_for_command_line(pid, "@github/copilot"));
  EXPECT_EQ(args_now(),
            (std::vector<std::string>{python, script, "@github/copilot", dir.path().string()}));
}

}  // namespace
}  // namespace kelo
