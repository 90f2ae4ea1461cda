#include "util/process_stat.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo {
namespace {

std::string stat_line(const std::string& command, char state = 'S') {
  // Fields 3..22 after the command; utime 10, stime 5, nice 19 (field 19), starttime 123456.
  return "4242 (" + command + ") " + state +
         " 1 4242 4242 0 -1 4194560 100 0 0 0 10 5 0 0 20 19 1 0 123456 1000 100";
}

TEST(ParseProcessStat, CommandNamesWithParenthesesAndSpaces) {
  for (const std::string command : {"sleep", "my (odd) app", ") )", "a b c", ""}) {
    auto stat = parse_process_stat(stat_line(command));
    ASSERT_TRUE(stat) << command;
    EXPECT_EQ(stat->command, command);
    EXPECT_EQ(stat->start_ticks, 123456u);
    EXPECT_EQ(stat->parent_pid, 1);
    EXPECT_EQ(stat->user_ticks, 10u);
    EXPECT_EQ(stat->system_ticks, 5u);
    EXPECT_EQ(stat->nice, 19);
  }
}

TEST(ParseProcessStat, MalformedLinesAreAbsent) {
  const std::string lines[] = {
      "",
      "4242 sleep S 1",
      "4242 (sleep) S 1 2 3",
      "4242 (x) S a 4242 4242 0 -1 4194560 100 0 0 0 10 5 0 0 20 0 1 0 123456",
      "4242 (x) S 1 4242 4242 0 -1 4194560 100 0 0 0 10 5 0 0 20 0 1 0 -5",
  };
  for (const auto& line : lines) {
    EXPECT_FALSE(parse_process_stat(line)) << line;
  }
}

TEST(ParseProcessStat, LaterFieldsAreIgnored) {
  // Newer kernels append fields; only the ones up to field 22 matter.
  auto stat = parse_process_stat(stat_line("x") + " 7 8 9 and more");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->start_ticks, 123456u);
}

TEST(ParseProcessStat, UpToTheFlagsReadsStateParentAndFlagsOnly) {
  auto stat = parse_process_stat(stat_line("kworker/0:1-events"), StatFields::up_to_flags);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->parent_pid, 1);
  EXPECT_EQ(stat->flags, 4194560u);
  EXPECT_EQ(stat->command, "");
  EXPECT_EQ(stat->start_ticks, 0u);
  // A line that ends before the flags, or with a parent that is no number, is still malformed.
  EXPECT_FALSE(parse_process_stat("4242 (x) S 1 2 3", StatFields::up_to_flags));
  EXPECT_FALSE(parse_process_stat("4242 (x) S a 4242 4242 0 -1 4194560", StatFields::up_to_flags));
}

TEST(ProcessStartTime, OwnProcessChildAndZombie) {
  auto own = process_start_time(::getpid());
  ASSERT_TRUE(own);
  EXPECT_GT(*own, 0u);

  pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  // Wait until the child is a zombie (exited, not yet reaped).
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(process_start_time(child));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_start_time(child));
  EXPECT_FALSE(process_start_time(0));
  EXPECT_FALSE(process_start_time(-1));
}

}  // namespace
}  // namespace kelo
