#include "ai/process_snapshot.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <utility>

#include "ai/agent_catalogue.h"
#include "util/app_name.h"
#include "util/process_stat.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kelo {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::size_t kFirstBufferBytes = 4096;
// Each kept stat file holds a descriptor: never more than this, and never more than half of
// what the process may open.
constexpr std::size_t kKeptFiles = 4096;

std::size_t files_to_keep() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kKeptFiles;
  }
  return std::min<std::size_t>(kKeptFiles, static_cast<std::size_t>(limit.rlim_cur / 2));
}

/// The link's target, read through `buffer` and kept in a string of its own size: a record is
/// kept per process, and a path-sized buffer in each would cost kilobytes per process.
std::optional<std::string> read_link_at(int dir, const char* name, std::string& buffer) {
  if (buffer.size() < PATH_MAX) {
    buffer.resize(PATH_MAX);
  }
  for (;;) {
    const ssize_t got = ::readlinkat(dir, name, buffer.data(), buffer.size());
    if (got < 0) {
      return std::nullopt;
    }
    if (static_cast<size_t>(got) < buffer.size()) {
      return std::string(buffer.data(), static_cast<size_t>(got));
    }
    buffer.resize(buffer.size() * 2);
  }
}

/// Splits at NUL bytes into `args`, reusing the strings already there. The kernel ends the
/// last argument with a NUL, which closes it rather than starting an empty one; a process that
/// rewrote its command line may have no NUL at all.
void split_command_line(std::string_view text, std::vector<std::string>& args) {
  std::size_t count = 0;
  while (!text.empty()) {
    const auto end = text.find('\0');
    const std::string_view arg = text.substr(0, end);
    if (count < args.size()) {
      args[count].assign(arg);
    } else {
      args.emplace_back(arg);
    }
    ++count;
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  args.resize(count);
}

/// "<pid>/<file>", relative to the kept root, built without the heap; absent when too long.
using RelativePath = std::array<char, 32>;
std::optional<RelativePath> relative_path(std::string_view pid, std::string_view file) {
  RelativePath path{};
  if (pid.size() + 1 + file.size() >= path.size()) {
    return std::nullopt;
  }
  std::memcpy(path.data(), pid.data(), pid.size());
  path[pid.size()] = '/';
  std::memcpy(path.data() + pid.size() + 1, file.data(), file.size());
  return path;
}

std::optional<pid_t> parse_pid(std::string_view name) {
  const auto value = parse_unsigned<std::uint32_t>(name);
  if (!value || *value > static_cast<std::uint32_t>(INT_MAX)) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*value);
}

}  // namespace

std::uint64_t clock_ticks_per_second() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks < 1 ? 100 : static_cast<std::uint64_t>(ticks);
}

std::string normalise_process_name(std::string_view text) {
  return canonical_app_name(text);
}

ProcessScanner::ProcessScanner(std::filesystem::path proc_root)
    : proc_root_(std::move(proc_root)),
      our_uid_(::getuid()),
      nanoseconds_per_tick_(1'000'000'000 / clock_ticks_per_second()),
      max_kept_files_(files_to_keep()),
      buffer_(kFirstBufferBytes, '\0') {}

std::optional<std::string_view> ProcessScanner::read_at(std::string_view pid, std::string_view file,
                                                        ShortRead short_read, UniqueFd* keep) {
  const auto path = relative_path(pid, file);
  if (!path) {
    return std::nullopt;
  }
  UniqueFd fd(::openat(::dirfd(root_.get()), path->data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    return std::nullopt;
  }
  auto text = read_from_start(fd.get(), buffer_, short_read);
  if (!text) {
    return std::nullopt;
  }
  if (keep) {
    *keep = std::move(fd);
  }
  return text;
}

void ProcessScanner::drop_file(UniqueFd& file) {
  if (file) {
    file.reset();
    --kept_files_;
  }
}

void ProcessScanner::drop_files(Known& known) {
  drop_file(known.stat_file);
  drop_file(known.command_line_file);
}

std::optional<std::string_view> ProcessScanner::read_stat(std::string_view pid, ino_t folder_inode,
                                                          Known& known) {
  if (known.stat_file && known.folder_inode == folder_inode) {
    if (auto line = read_from_start(known.stat_file.get(), buffer_, ShortRead::is_the_end)) {
      return line;
    }
  }
  // First sight, a process that ended and left its pid to this one, or a folder procfs made
  // anew.
  drop_files(known);
  if (kept_files_ >= max_kept_files_) {
    return read_at(pid, "stat", ShortRead::is_the_end);
  }
  auto line = read_at(pid, "stat", ShortRead::is_the_end, &known.stat_file);
  if (known.stat_file) {
    ++kept_files_;
    known.folder_inode = folder_inode;
  }
  return line;
}

std::optional<std::string_view> ProcessScanner::read_command_line(std::string_view pid,
                                                                  Known& known) {
  if (known.command_line_file) {
    return read_from_start(known.command_line_file.get(), buffer_, ShortRead::is_the_end);
  }
  // Kept only beside a kept stat file, which tells when the pid is another process's.
  if (!known.stat_file || kept_files_ >= max_kept_files_) {
    return read_at(pid, "cmdline", ShortRead::is_the_end);
  }
  auto text = read_at(pid, "cmdline", ShortRead::is_the_end, &known.command_line_file);
  if (known.command_line_file) {
    ++kept_files_;
  }
  return text;
}

bool ProcessScanner::read_program(std::string_view pid, const ProcessStat& stat, bool owned,
                                  Known& known) {
  // procfs hands over a command line whole up to the size asked for (a rewritten process title,
  // which is at most a page, too): a read that leaves room was the last.
  const auto command_line = read_at(pid, "cmdline", ShortRead::is_the_end);
  if (!command_line || command_line->empty()) {
    return false;
  }
  split_command_line(*command_line, known.args);
  known.exe.reset();
  // A process that made itself undumpable (ssh-agent, for one) denies its link to the user
  // until its next exec: asking again on every scan would get the same answer.
  bool link_denied = false;
  if (owned) {
    if (const auto path = relative_path(pid, "exe")) {
      known.exe = read_link_at(::dirfd(root_.get()), path->data(), buffer_);
      link_denied = !known.exe && (errno == EACCES || errno == EPERM);
    }
    if (known.exe && known.exe->ends_with(kDeletedSuffix)) {
      known.exe->resize(known.exe->size() - kDeletedSuffix.size());
    }
  }
  known.name = normalise_process_name(known.exe ? std::string_view(*known.exe) : stat.command);
  known.interpreter = owned && is_script_interpreter(known.name);
  if (!known.interpreter) {
    drop_file(known.command_line_file);
  }
  known.start_time = stat.start_ticks;
  known.command = stat.command;
  known.exec_layout = stat.exec_layout;
  known.owned = owned;
  // An owned process whose link couldn't be read for another reason is asked again next time.
  known.settled = !owned || known.exe.has_value() || link_denied;
  return true;
}

ProcessSnapshot ProcessScanner::scan(ProcessSnapshot storage) {
  // The entries of `storage` are written over, keeping the room of their strings: a scan of
  // thousands of processes then allocates nothing for them.
  ProcessSnapshot snapshot = std::move(storage);
  const std::size_t last_count = std::exchange(filled_, 0);
  if (!root_ && !open_root()) {
    snapshot.clear();
    return snapshot;
  }
  ++scans_;
  seen_ = 0;
  // Room for as many as last time: the records also count kernel threads, which a snapshot
  // leaves out, and a table sized by them would look like a crowd's to the loop that lends it.
  snapshot.reserve(last_count);
  // Read before the listing: a task made while it runs moves the counter past what is kept.
  const bool added = tasks_may_have_been_added();
  if (added || scans_ - listed_in_scan_ >= kListingSweep) {
    scan_listing(snapshot);
  } else {
    scan_listed(snapshot);
  }
  forget_unseen();
  snapshot.erase(snapshot.begin() + static_cast<std::ptrdiff_t>(filled_), snapshot.end());
  return snapshot;
}

bool ProcessScanner::open_root() {
  root_.reset(::opendir(proc_root_.c_str()));
  if (!root_) {
    return false;
  }
  // The counter counts in the namespace of the process that reads it: it speaks for the root
  // only when the root is of that namespace, which its `self` then names.
  std::array<char, 16> self{};
  const ssize_t got = ::readlinkat(::dirfd(root_.get()), "self", self.data(), self.size());
  std::array<char, 16> ours{};
  const auto [end, error] = std::to_chars(ours.data(), ours.data() + ours.size(), ::getpid());
  if (got > 0 && error == std::errc() &&
      std::string_view(self.data(), static_cast<std::size_t>(got)) ==
          std::string_view(ours.data(), end)) {
    task_counter_.reset(
        ::openat(::dirfd(root_.get()), "loadavg", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  }
  return true;
}

bool ProcessScanner::tasks_may_have_been_added() {
  if (!task_counter_) {
    return true;
  }
  // "0.12 0.08 0.03 2/416 31337": the running count before the slash changes all the time; the
  // number of tasks and the last pid after it only when a task is made or ends.
  const auto text = read_from_start(task_counter_.get(), buffer_, ShortRead::is_the_end);
  const auto slash = text ? text->find('/') : std::string_view::npos;
  if (slash == std::string_view::npos) {
    listed_at_count_.clear();
    return true;
  }
  const std::string_view count = text->substr(slash + 1);
  if (!listed_at_count_.empty() && count == listed_at_count_) {
    return false;
  }
  listed_at_count_.assign(count);
  return true;
}

void ProcessScanner::scan_listing(ProcessSnapshot& snapshot) {
  ::rewinddir(root_.get());
  listed_in_scan_ = scans_;
  listed_.clear();
  while (const dirent* entry = ::readdir(root_.get())) {
    const std::string_view name(entry->d_name);
    if (const auto pid = parse_pid(name)) {
      if (scan_process({name, *pid, entry->d_ino}, snapshot)) {
        listed_.push_back({*pid, entry->d_ino});
      }
    }
  }
  // The room a crowd of processes needed goes with it.
  if (listed_.capacity() > 2 * listed_.size() + 256) {
    listed_.shrink_to_fit();
  }
}

void ProcessScanner::scan_listed(ProcessSnapshot& snapshot) {
  std::size_t still_there = 0;
  for (const Listed& listed : listed_) {
    std::array<char, 16> name{};
    const auto [end, error] = std::to_chars(name.data(), name.data() + name.size(), listed.pid);
    const Entry entry{std::string_view(name.data(), end), listed.pid, listed.folder_inode};
    if (error == std::errc() && scan_process(entry, snapshot)) {
      listed_[still_there++] = listed;
    }
  }
  listed_.resize(still_there);
}

std::optional<uid_t> ProcessScanner::owner_of(std::string_view pid) const {
  struct stat folder {};
  if (::fstatat(::dirfd(root_.get()), pid.data(), &folder, 0) != 0) {
    return std::nullopt;
  }
  return folder.st_uid;
}

bool ProcessScanner::scan_process(const Entry& entry, ProcessSnapshot& snapshot) {
  const auto [slot, added] = known_.try_emplace(entry.pid);
  Known& known = slot->second;
  // A kernel thread never turns into a program: only the helpers that older kernels start as
  // threads do, at once. One seen on two scans is not read again while its folder, held by its
  // kept stat file, is the same: another process under its pid comes with a folder of its own.
  if (known.lasting_kernel_thread && known.stat_file && known.folder_inode == entry.folder_inode) {
    known.seen_in_scan = scans_;
    ++seen_;
    return true;
  }
  const auto stat_line = read_stat(entry.name, entry.folder_inode, known);
  if (!stat_line) {
    return false;
  }
  // Kept from here on, whether it goes into the snapshot or not: kernel threads are most of a
  // machine's processes, and opening their stat files afresh on every scan would cost more than
  // reading them.
  known.seen_in_scan = scans_;
  ++seen_;
  // A kernel thread stays one unless it execs a program, which its flags show: the rest of its
  // line is not read.
  if (known.kernel_thread) {
    const auto flags = parse_process_stat(*stat_line, StatFields::up_to_flags);
    if (flags && (flags->flags & kKernelThreadFlag) != 0) {
      known.lasting_kernel_thread = true;
      return true;
    }
  }
  known.lasting_kernel_thread = false;
  const auto stat = parse_process_stat(*stat_line);
  known.kernel_thread = stat && (stat->flags & kKernelThreadFlag) != 0;
  // Kernel threads, zombies and dead processes have an empty command line: left out without
  // reading it. Whatever was read of their program is read again should they show up as a
  // process once more, as for one never seen (a helper the kernel starts as a thread execs its
  // program under the same pid).
  if (!stat || known.kernel_thread || stat->state == 'Z' || stat->state == 'X') {
    known.settled = false;
    return true;
  }
  // A new process, a reused pid, or an exec: the command name or the memory layout changed.
  const bool new_program = added || !known.settled || known.start_time != stat->start_ticks ||
                           known.command != stat->command || known.exec_layout != stat->exec_layout;
  // The owner is asked for a new program, and on every scan of a process that is not ours: a
  // privileged process can hand itself to the user without an exec, but one of the user's own
  // processes cannot leave the user without one.
  bool owned = known.owned;
  if (new_program || !known.owned) {
    const auto owner = owner_of(entry.name);
    if (!owner) {
      // Its folder is gone: the process ended.
      known.settled = false;
      return false;
    }
    owned = *owner == our_uid_;
  }
  if (new_program || known.owned != owned) {
    if (!read_program(entry.name, *stat, owned, known)) {
      drop_files(known);
      known_.erase(slot);
      --seen_;
      return true;
    }
  } else if (known.interpreter) {
    // An interpreter can exec itself with an agent's marker, or rewrite its arguments in place,
    // without its name or layout changing: its command line is the only sign.
    const auto command_line = read_command_line(entry.name, known);
    if (!command_line || command_line->empty()) {
      known.settled = false;
      return true;
    }
    split_command_line(*command_line, known.args);
  }

  ProcessInfo& info = filled_ < snapshot.size() ? snapshot[filled_] : snapshot.emplace_back();
  ++filled_;
  info.pid = entry.pid;
  info.parent_pid = stat->parent_pid;
  info.name = known.name;
  info.args = known.args;
  info.exe = known.exe;
  info.owned = owned;
  info.cpu_time_ns = (stat->user_ticks + stat->system_ticks) * nanoseconds_per_tick_;
  info.start_time = stat->start_ticks;
  return true;
}

void ProcessScanner::forget_unseen() {
  // Mostly nothing ended since the previous scan: every record was seen again.
  if (seen_ == known_.size()) {
    return;
  }
  for (auto item = known_.begin(); item != known_.end();) {
    if (item->second.seen_in_scan == scans_) {
      ++item;
      continue;
    }
    drop_files(item->second);
    item = known_.erase(item);
  }
}

ProcessSnapshot take_process_snapshot(const std::filesystem::path& proc_root) {
  return ProcessScanner(proc_root).scan();
}

}  // namespace kelo
