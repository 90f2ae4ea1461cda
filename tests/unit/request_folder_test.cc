/*
 * Requests travel between a sender and the app as files, and the code here checks both ends of
 * that channel together with the heartbeat that guards it. A request is a JSON file in `requests`;
 * the serving side picks it up, deletes it, passes its command to a handler and leaves the answer
 * under the same file name in `replies`. The sender first reads the heartbeat file `alive` and
 * writes nothing unless that shows an app able to answer. Tests of the folder rules mostly pass a
 * fixed time and stamp files by hand, whereas the client tests run on the real clock, some with a
 * thread that plays the app. Each test gets its own temporary folder, so none depends on files
 * left by another.
 */
#include "ipc/request_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc/channel_files.h"
#include "ipc/heartbeat.h"
#include "ipc/request_client.h"
#include "temp_dir.h"
#include "util/files.h"
#include "util/process_stat.h"
#include "util/time_text.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

// Passed in as the current time and used as the base for file ages, so a limit such as 60 against
// 61 seconds is met exactly, however slowly a test runs.
constexpr std::uint64_t kNow = 1'800'000'000;

class RequestFolderTest : public ::testing::Test {
 protected:
  fs::path requests() const { return requests_folder(dir_.path()); }
  fs::path replies() const { return replies_folder(dir_.path()); }

  /// A file in `requests` with the given content, last modified `age` seconds before kNow
  /// (negative: in the future) plus `nanoseconds`.
  fs::path put(const std::string& name, const std::string& text, long age = 0,
               long nanoseconds = 0) {
    // The stream below does not create folders, so the folder has to exist first. EXPECT is used
    // because gtest's ASSERT macros cannot stand in a function that returns a value.
    EXPECT_TRUE(make_private_folder(requests()));
    fs::path path = requests() / name;
    std::ofstream(path) << text;
    // The temporary stream on the line above has been closed by now. Stamping the file earlier
    // would be undone, since writing the text sets the modification time again.
    set_age(path, age, nanoseconds);
    return path;
  }

  // A failed ASSERT in here leaves only this helper; the calling test records the failure and
  // carries on.
  static void set_age(const fs::path& path, long age, long nanoseconds = 0) {
    timespec times[2];
    // Age 61 gives 1,799,999,939 and age -3600 gives 1,800,003,600, an hour ahead of kNow.
    times[0].tv_sec = static_cast<time_t>(kNow) - age;
    // Nanoseconds count forward in time while `age` counts backward, so of two files with the same
    // age the one with more nanoseconds is the newer.
    times[0].tv_nsec = nanoseconds;
    times[1] = times[0];
    // The flag stamps a symlink itself instead of the file it points to.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  testing::TempDir dir_;
};

TEST(RequestIdTest, AcceptsOnlyShortIdsOfLettersDigitsAndDashes) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Forty characters is the longest id accepted and forty-one the first refused. Dots, slashes,
  // underscores, spaces and bytes outside ASCII are refused, which keeps an id from naming a path
  // outside its folder once it becomes part of a file name.
  const Case cases[] = {
      {"1700000000000000000-4242", true},
      {"a", true},
      {std::string(40, '7'), true},
      {std::string(41, '7'), false},
      {"", false},
      {"12_34", false},
      {"12.34", false},
      {"../x", false},
      {"12 34", false},
      {"\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_request_id(c.id), c.valid) << "id: " << c.id;
  }
  EXPECT_EQ(make_request_id(1700000000123456789ULL, 4242), "1700000000123456789-4242");
  // The largest inputs give 20 digits, a dash and 10 digits: 31 characters, still within the limit
  // of 40.
  EXPECT_TRUE(valid_request_id(make_request_id(UINT64_MAX, 2147483647)));
}

TEST_F(RequestFolderTest, TakesValidRequestsAndDeletesTheirFiles) {
  put("100-1.json", R"({"cmd":"hold","args":{"reason":"x"}})");
  auto found = collect_requests(dir_.path(), kNow);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "100-1");
  EXPECT_EQ(found[0].command, "hold");
  EXPECT_EQ(found[0].arguments, Json({{"reason", "x"}}));
  EXPECT_FALSE(fs::exists(requests() / "100-1.json"));
  // The first pass deleted the file when it took the request, so the second has nothing to find.
  EXPECT_TRUE(collect_requests(dir_.path(), kNow).empty()) << "a request ran twice";
}

// Each entry breaks one rule: an id of 41 characters, an underscore in the id, an age over the
// limit, a size over the cap, and a folder where a file belongs. They vanish from `requests`, but
// unlike a file with broken JSON they produce no reply.
TEST_F(RequestFolderTest, DeletesBadRequestsWithoutAnsweringThem) {
  const std::string long_id(41, '1');
  put(long_id + ".json", R"({"cmd":"status","args":{}})");
  put("1_2.json", R"({"cmd":"status","args":{}})");
  // The id `old` is itself valid, so the age of 61 seconds is the only thing that rules this one
  // out.
  put("old.json", R"({"cmd":"status","args":{}})", 61);
  // The run of x alone is as long as the cap, so the JSON around it pushes the file over. The text
  // is well formed, which leaves its size as the reason for dropping it.
  put("huge.json", R"({"cmd":"status","args":")" + std::string(kRequestMaxBytes, 'x') + "\"}");
  // The folder is not empty, so removing it takes a recursive delete; a plain unlink or rmdir
  // would leave it to be met again on the next pass.
  fs::create_directories(requests() / "folder.json" / "inner");

  EXPECT_TRUE(collect_requests(dir_.path(), kNow).empty());
  EXPECT_TRUE(fs::is_empty(requests()));
  EXPECT_FALSE(fs::exists(replies())) << "bad requests must get no reply";
}

// Broken JSON under a valid id still has a sender waiting for that id, so it gets an error reply
// in place of silence. The second file is broken in a subtler way: its syntax is fine, but 1e99999
// is too large for a double.
TEST_F(RequestFolderTest, ARequestThatIsNotJsonIsAnsweredWithAnErrorAndNeverRuns) {
  put("1-1.json", "{cmd: status");
  put("2-1.json", R"({"cmd":"hold","args":{"minutes":1e99999}})", 1);
  std::vector<std::string> handled;
  auto outcome = serve_requests(dir_.path(), kNow, [&](std::string_view command, const Json&) {
    handled.emplace_back(command);
    return Json{{"ok", true}};
  });
  // Both count as served although the handler never ran, because each one was answered.
  EXPECT_EQ(outcome.served, 2u);
  EXPECT_TRUE(handled.empty());
  for (const char* id : {"1-1", "2-1"}) {
    auto reply = read_json_file(replies() / (std::string(id) + ".json"));
    ASSERT_TRUE(reply) << id << ": the sender would wait for nothing";
    EXPECT_EQ(*reply, (Json{{"ok", false}, {"error", std::string(kMalformedRequest)}})) << id;
  }
  EXPECT_TRUE(fs::is_empty(requests()));
}

TEST_F(RequestFolderTest, NeverReadsThroughASymlink) {
  fs::path secret = dir_ / "secret.json";
  std::ofstream(secret) << R"({"cmd":"sleep_now","args":{}})";
  ASSERT_TRUE(make_private_folder(requests()));
  fs::create_symlink(secret, requests() / "200-1.json");

  EXPECT_TRUE(collect_requests(dir_.path(), kNow).empty());
  // The status of the link itself is asked for, so a link left dangling would still show up here
  // as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(requests() / "200-1.json")));
  EXPECT_TRUE(fs::exists(secret)) << "the link's target must be left alone";
}

// Sixty seconds is still accepted and sixty-one is too old, for requests and temporary files
// alike. A request stamped an hour in the future is taken as well, so a clock that was set back
// does not lose it.
TEST_F(RequestFolderTest, AgeLimitsCountWholeSecondsAndAcceptTheFuture) {
  put("1-1.json", R"({"cmd":"a","args":{}})", 60);
  put("2-1.json", R"({"cmd":"b","args":{}})", -3600);
  put("3-1.tmp", "{", 61);
  put("4-1.tmp", "{", 59);
  put("5-1.tmp", "{", 60);
  // Its ending is neither .json nor .tmp, so it stays in spite of being an hour old.
  put("readme.txt", "left alone", 3600);

  auto found = collect_requests(dir_.path(), kNow);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].command, "a");
  EXPECT_EQ(found[1].command, "b");
  EXPECT_FALSE(fs::exists(requests() / "3-1.tmp"));
  EXPECT_TRUE(fs::exists(requests() / "4-1.tmp"));
  EXPECT_TRUE(fs::exists(requests() / "5-1.tmp"));
  EXPECT_TRUE(fs::exists(requests() / "readme.txt"));
}

// Name order would give third, first, second, so names cannot be what decides. The files aged 6
// seconds tie on whole seconds, and 500 against 900 nanoseconds settles which of them is older.
TEST_F(RequestFolderTest, OrdersByModificationTimeDownToNanoseconds) {
  put("1-9.json", R"({"cmd":"third","args":{}})", 5, 0);
  put("2-9.json", R"({"cmd":"first","args":{}})", 6, 500);
  put("3-9.json", R"({"cmd":"second","args":{}})", 6, 900);
  auto found = collect_requests(dir_.path(), kNow);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].command, "first");
  EXPECT_EQ(found[1].command, "second");
  EXPECT_EQ(found[2].command, "third");
}

// Well-formed JSON of the wrong shape is not treated as malformed: it comes through with an empty
// command, which leaves the refusal to whoever handles commands. Missing arguments, or a top level
// that is not an object, give null arguments. The ages 2, 1 and 0 put the files in reverse order
// of their names.
TEST_F(RequestFolderTest, ACommandThatIsNotAStringIsTheEmptyName) {
  put("1-1.json", R"({"cmd":42,"args":{"a":1}})");
  put("2-1.json", R"(["status"])", 1);
  put("3-1.json", R"({"cmd":"status"})", 2);
  auto found = collect_requests(dir_.path(), kNow);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].command, "status");
  EXPECT_TRUE(found[0].arguments.is_null());
  EXPECT_EQ(found[1].command, "");
  EXPECT_TRUE(found[1].arguments.is_null());
  EXPECT_EQ(found[2].command, "");
  EXPECT_EQ(found[2].arguments, Json({{"a", 1}}));
}

TEST_F(RequestFolderTest, RepliesAreCompactAndOnlyForValidIds) {
  write_reply(dir_.path(), "12-3", Json{{"ok", true}, {"status", "fine"}});
  EXPECT_EQ(read_file(replies() / "12-3.json"), R"({"ok":true,"status":"fine"})");
  struct stat info {};
  ASSERT_EQ(::stat(replies().c_str(), &info), 0);
  // `replies` did not exist before, so this shows that writing a reply makes the folder with
  // access for its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Joined to `replies`, this id would name escape.json one level up, which is where the next
  // check looks. The count after it shows that nothing was written inside `replies` under another
  // name either.
  write_reply(dir_.path(), "../escape", Json{{"ok", true}});
  EXPECT_FALSE(fs::exists(dir_ / "escape.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(replies()), fs::directory_iterator()), 1);
}

TEST_F(RequestFolderTest, SweepRemovesOnlyRepliesOlderThanAMinute) {
  write_reply(dir_.path(), "1-1", Json{{"ok", true}});
  write_reply(dir_.path(), "2-1", Json{{"ok", true}});
  // The replies were just written and carry the real time, so their ages have to be set against
  // kNow before the sweep can judge them.
  set_age(replies() / "1-1.json", 61);
  set_age(replies() / "2-1.json", 60);
  sweep_replies(dir_.path(), kNow);
  EXPECT_FALSE(fs::exists(replies() / "1-1.json"));
  EXPECT_TRUE(fs::exists(replies() / "2-1.json"));
}

// `quit` never reaches the handler: the serving side answers it with a bare ok, which differs from
// the handler's reply by the missing `status` field. The newer request behind it is not handled
// any more.
TEST_F(RequestFolderTest, ServingAnswersInOrderAndStopsAtQuit) {
  put("1-1.json", R"({"cmd":"status","args":{}})", 3);
  put("2-1.json", R"({"cmd":"quit","args":{}})", 2);
  put("3-1.json", R"({"cmd":"status","args":{}})", 1);
  std::vector<std::string> handled;
  auto outcome = serve_requests(dir_.path(), kNow, [&](std::string_view command, const Json&) {
    handled.emplace_back(command);
    return Json{{"ok", true}, {"status", "s"}};
  });
  EXPECT_TRUE(outcome.quit);
  EXPECT_EQ(handled, std::vector<std::string>{"status"});
  EXPECT_EQ(read_file(replies() / "2-1.json"), R"({"ok":true})");
}

/// Each channel folder replaced by something Kelo must not work in: the pass refuses it and
/// touches nothing, neither in the folder nor behind a link.
/// The app's server keeps both folders open between passes; whatever takes a folder's place
/// between two passes is checked as on the first, never served through the old folder.
TEST_F(RequestFolderTest, AServerChecksAFolderAgainOnceItsPlaceChanged) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& kelo)> change;
    /// Whether the next pass serves the request put in `requests` after the change.
    bool served;
  };
  // The link leads to a real, usable folder, so a refusal can only come from the link itself and
  // not from a target that does not work.
  const auto replace_by_link = [](const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directory(folder.parent_path() / "elsewhere");
    fs::create_directory_symlink(folder.parent_path() / "elsewhere", folder);
  };
  // A folder that was removed, moved or had its mode loosened can be put right, so the next pass
  // serves. A link in the place of either folder has to stop the pass, even when only `replies` is
  // affected and the request itself could be read.
  const Case cases[] = {
      {"requests removed and made anew",
       [](const fs::path& kelo) {
         fs::remove_all(kelo / "requests");
         ASSERT_TRUE(make_private_folder(kelo / "requests"));
       },
       true},
      {"requests moved away and made anew",
       [](const fs::path& kelo) {
         fs::rename(kelo / "requests", kelo / "moved");
         ASSERT_TRUE(make_private_folder(kelo / "requests"));
       },
       true},
      {"requests opened to others",
       [](const fs::path& kelo) {
         fs::permissions(kelo / "requests", fs::perms::others_read, fs::perm_options::add);
       },
       true},
      {"replies removed", [](const fs::path& kelo) { fs::remove_all(kelo / "replies"); }, true},
      {"requests replaced by a link",
       [&](const fs::path& kelo) { replace_by_link(kelo / "requests"); }, false},
      {"replies replaced by a link",
       [&](const fs::path& kelo) { replace_by_link(kelo / "replies"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path kelo = dir.path();
    ASSERT_TRUE(make_private_folder(kelo / "requests"));
    // One server object does both passes. A new one for the second pass would open the folders
    // afresh and could not show what happens to folders it already holds.
    RequestServer server(kelo);
    const auto answer = [](std::string_view, const Json&) { return Json{{"ok", true}}; };
    // These files keep the time at which they were written, so the passes use the real clock
    // instead of kNow.
    std::ofstream(kelo / "requests" / "100-1.json") << R"({"cmd":"status"})";
    EXPECT_EQ(server.serve(unix_now(), answer).served, 1u);
    // The first reply proves that the server has worked with both folders before either is
    // changed; without that the second pass would be a first look.
    ASSERT_TRUE(fs::exists(kelo / "replies" / "100-1.json"));

    c.change(kelo);
    // With `requests` replaced by a link, this path leads through it, so the file lands in
    // `elsewhere` as bait for a server that follows links.
    std::ofstream(kelo / "requests" / "200-1.json") << R"({"cmd":"status"})";
    const ServedRequests later = server.serve(unix_now(), answer);
    EXPECT_EQ(later.served, c.served ? 1u : 0u);
    EXPECT_EQ(later.refused.has_value(), !c.served);
    // A refused pass leaves the request where it is, neither deleted nor answered; a served one
    // removes it and leaves a reply.
    EXPECT_EQ(fs::exists(kelo / "requests" / "200-1.json"), !c.served);
    EXPECT_EQ(fs::exists(kelo / "replies" / "200-1.json"), c.served);
    if (c.served) {
      // This matters most for the folder opened to others: its mode went from 0700 to 0704, and
      // the pass has to bring it back to 0700.
      EXPECT_EQ(fs::status(kelo / "requests").permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
}

// Every function that works in a channel folder is pointed at one that is a link or belongs to
// someone else. The folder is filled with entries that a normal pass would delete or run, so any
// work done there shows up as a missing entry, a new one or a changed mode.
TEST_F(RequestFolderTest, RefusesChannelFoldersThatAreLinksOrNotTheUsersOwn) {
  enum class Replaced { by_link, by_other_users_folder };
  struct Case {
    const char* name;
    const char* folder;
    Replaced how;
  };
  const Case cases[] = {
      {"requests is a symlink", "requests", Replaced::by_link},
      {"requests belongs to another user", "requests", Replaced::by_other_users_folder},
      {"replies is a symlink", "replies", Replaced::by_link},
      {"replies belongs to another user", "replies", Replaced::by_other_users_folder},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path kelo = dir / "kelo";
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere / "inner.json");
    std::ofstream(elsewhere / "100-1.json") << R"({"cmd":"sleep_now","args":{}})";
    std::ofstream(elsewhere / "old.tmp") << "{";
    std::ofstream(elsewhere / "200-1.json.keep") << "x";
    for (const char* name : {"old.tmp", "200-1.json.keep"}) {
      // An hour is far beyond the age limit for temporary files, so a cleanup that did enter this
      // folder would remove old.tmp.
      timespec old[2] = {{static_cast<time_t>(kNow) - 3600, 0},
                         {static_cast<time_t>(kNow) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (elsewhere / name).c_str(), old, 0), 0);
    }
    // The mode is set outright because the one given at creation depends on the umask. 0755 also
    // differs from the 0700 that Kelo gives its own folders, so a tightened mode would be noticed.
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    fs::create_directories(kelo);
    for (const char* folder : {"requests", "replies"}) {
      const fs::path path = kelo / folder;
      // Turning one side into a string_view compares the text; two plain char pointers would
      // compare addresses.
      if (c.folder != std::string_view(folder)) {
        ASSERT_TRUE(make_private_folder(path));
      } else if (c.how == Replaced::by_link) {
        fs::create_directory_symlink(elsewhere, path);
      } else {
        // The baited folder itself moves into place, so the same entries are at stake as in the
        // link cases.
        fs::rename(elsewhere, path);
        // Giving a folder to another user needs the right to change owners, as root has; without
        // it the test fails here.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
    }
    // A waiting request in the real requests folder, when that is the one left intact.
    if (c.folder == std::string_view("replies")) {
      std::ofstream(kelo / "requests" / "300-1.json") << R"({"cmd":"status","args":{}})";
    }
    // Where the bait lies now: behind the link, or in the folder that was moved into place.
    const fs::path watched = c.how == Replaced::by_link ? elsewhere : kelo / c.folder;

    bool handled = false;
    auto outcome = serve_requests(kelo, kNow, [&](std::string_view, const Json&) {
      handled = true;
      return Json{{"ok", true}};
    });
    // The sweep and the reply report nothing that is checked here, so their restraint is judged
    // below by what the watched folder holds.
    sweep_replies(kelo, kNow);
    write_reply(kelo, "400-1", Json{{"ok", true}});
    // Left out when `replies` is the bad folder, because a collecting pass could take 300-1.json
    // out of the intact `requests`, and the last check needs it still there.
    if (c.folder == std::string_view("requests")) {
      EXPECT_TRUE(collect_requests(kelo, kNow).empty()) << c.name;
    }

    // The refusal has to name the folder at fault. With no refusal the text searched is empty, so
    // that case fails here too.
    EXPECT_NE(outcome.refused.value_or("").find((kelo / c.folder).string()), std::string::npos)
        << c.name << ": " << outcome.refused.value_or("not refused");
    EXPECT_FALSE(handled) << c.name;
    EXPECT_EQ(outcome.served, 0u) << c.name;
    for (const char* name : {"100-1.json", "old.tmp", "200-1.json.keep", "inner.json"}) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(watched / name))) << c.name << ": " << name;
    }
    EXPECT_FALSE(fs::exists(watched / "400-1.json")) << c.name;
    struct stat info {};
    ASSERT_EQ(::stat(watched.c_str(), &info), 0);
    // Refusing must come before any attempt to make the folder private, or a stranger's folder
    // would end up with mode 0700.
    EXPECT_EQ(info.st_mode & 0777, 0755u) << c.name << ": its mode was changed";
    if (c.folder == std::string_view("replies")) {
      EXPECT_TRUE(fs::exists(kelo / "requests" / "300-1.json")) << c.name << ": a request ran";
    }
  }
}

/// "<now> <pid> <start>" for this test's own process: a heartbeat whose app runs.
std::string own_heartbeat(std::uint64_t now, std::optional<std::uint64_t> start = std::nullopt) {
  const pid_t self = ::getpid();
  // A start time passed in replaces the real one, so callers can claim a wrong one or 0. If the
  // real one cannot be read, 0 is written as well.
  return fmt::format("{} {} {}", now, self, start.value_or(process_start_time(self).value_or(0)));
}

/// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  // `_exit` ends the child without running exit handlers or flushing output buffers copied from
  // the test process, which could print text twice.
  if (child == 0) {
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  // Once reaped, the pid is free for the system to use again. The heartbeats built from it
  // therefore carry a start time of 5, which a later process with this pid would have to match as
  // well.
  return child;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void write(const std::string& text) { ASSERT_TRUE(atomic_write(dir_ / "alive", text)); }
  testing::TempDir dir_;
};

// Fourteen seconds is fresh and fifteen is not, while a time in the future counts as fresh. Only
// the first number matters here, so pid and start time may be absent and blanks around it are
// allowed; a sign, a letter stuck to the digits or a value beyond 64 bits makes the text invalid.
TEST_F(HeartbeatTest, FreshWhileLessThanFifteenSecondsOld) {
  EXPECT_FALSE(heartbeat_fresh(dir_.path(), kNow)) << "no file";
  struct Case {
    std::string text;
    bool fresh;
  };
  const Case cases[] = {
      {std::to_string(kNow - 14) + " 1 2", true}, {std::to_string(kNow - 15) + " 1 2", false},
      {std::to_string(kNow + 100), true},         {"  " + std::to_string(kNow) + "\n", true},
      {"-" + std::to_string(kNow), false},        {"+" + std::to_string(kNow), false},
      {std::to_string(kNow) + "x 1 2", false},    {"", false},
      {"99999999999999999999999 1 2", false},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(heartbeat_fresh(dir_.path(), kNow), c.fresh) << "alive: " << c.text;
  }
  ASSERT_TRUE(write_heartbeat(dir_.path(), kNow, 4242, 77));
  EXPECT_EQ(read_file(dir_ / "alive"), std::to_string(kNow) + " 4242 77");
  EXPECT_EQ(heartbeat_age(dir_.path(), kNow + 20), 20u);
}

class HeartbeatWriterTest : public ::testing::Test {
 protected:
  std::string alive() const { return read_file(dir_ / "alive").value_or("<missing>"); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted to be compared with a list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The inode tells which file currently bears the name, so a swap of two files can be seen even
  // when their contents look alike.
  ino_t alive_inode() const {
    struct stat info {};
    EXPECT_EQ(::lstat((dir_ / "alive").c_str(), &info), 0);
    return info.st_ino;
  }
  testing::TempDir dir_;
};

// The writer fills a spare file beside `alive` and then exchanges the two names, so a reader meets
// either the old line or the new one, never a half-written one. The spare's name ends in the
// writer's pid, 4242 here.
TEST_F(HeartbeatWriterTest, EveryWriteSwapsInTheSpareAndStoppingRemovesIt) {
  // A spare left by a killed app of another process goes; files that are not spares stay.
  std::ofstream(dir_ / "alive.tmp999999") << "1 999999 5";
  std::ofstream(dir_ / "alive.tmpx") << "mine";
  HeartbeatWriter writer(dir_.path(), 4242, 77);
  std::set<ino_t> inodes;
  for (std::uint64_t tick = 0; tick < 5; ++tick) {
    ASSERT_TRUE(writer.write(kNow + 2 * tick));
    EXPECT_EQ(alive(), fmt::format("{} 4242 77", kNow + 2 * tick));
    inodes.insert(alive_inode());
  }
  // The ending 999999 marks a spare of another process and was cleared away; `tmpx` does not end
  // in a number, so that file is kept.
  EXPECT_EQ(entries(), (std::vector<std::string>{"alive", "alive.tmp4242", "alive.tmpx"}));
  // The first write makes `alive`, the second the spare; from then on the two take turns.
  EXPECT_EQ(inodes.size(), 2u);
  // A shorter line leaves nothing of the longer one behind.
  ASSERT_TRUE(writer.write(99));
  // This goes into the file that was `alive` before 99 was swapped in, still holding the 18
  // characters of `1800000008 4242 77`. The new line has 11, so without cutting the file the old
  // tail would show.
  ASSERT_TRUE(writer.write(100));
  EXPECT_EQ(alive(), "100 4242 77");

  writer.remove_spare();
  EXPECT_EQ(entries(), (std::vector<std::string>{"alive", "alive.tmpx"}));
  EXPECT_EQ(alive(), "100 4242 77");
}

// Reusing the spare means writing into an existing file, which is only right while that file is
// the writer's own. The test swaps in other files under both names and checks that the writer
// makes a new one instead.
TEST_F(HeartbeatWriterTest, NeverWritesIntoAFileItDidNotMake) {
  std::ofstream(dir_ / "precious") << "keep me";
  const auto precious = [&] { return read_file(dir_ / "precious").value_or("<missing>"); };
  HeartbeatWriter writer(dir_.path(), 4242, 77);
  ASSERT_TRUE(writer.write(kNow));
  // The second write brings the spare into being, so both names exist before they are tampered
  // with.
  ASSERT_TRUE(writer.write(kNow + 2));

  // Someone's file linked in under the spare's name, then under `alive`.
  fs::remove(dir_ / "alive.tmp4242");
  // A hard link shares its contents with `precious`, so one write in place through the spare's
  // name would destroy them.
  fs::create_hard_link(dir_ / "precious", dir_ / "alive.tmp4242");
  ASSERT_TRUE(writer.write(kNow + 4));
  EXPECT_EQ(alive(), fmt::format("{} 4242 77", kNow + 4));
  EXPECT_EQ(precious(), "keep me");
  fs::remove(dir_ / "alive");
  fs::create_hard_link(dir_ / "precious", dir_ / "alive");
  ASSERT_TRUE(writer.write(kNow + 6));
  // Two writes are needed: the first moves the foreign file from `alive` to the spare's name, and
  // only the second could write into it.
  ASSERT_TRUE(writer.write(kNow + 8));
  EXPECT_EQ(alive(), fmt::format("{} 4242 77", kNow + 8));
  EXPECT_EQ(precious(), "keep me");

  // A spare or an `alive` that went away is made again.
  fs::remove(dir_ / "alive.tmp4242");
  ASSERT_TRUE(writer.write(kNow + 10));
  fs::remove(dir_ / "alive");
  ASSERT_TRUE(writer.write(kNow + 12));
  ASSERT_TRUE(writer.write(kNow + 14));
  EXPECT_EQ(alive(), fmt::format("{} 4242 77", kNow + 14));
  EXPECT_EQ(entries(), (std::vector<std::string>{"alive", "alive.tmp4242", "precious"}));

  // A folder in the way of `alive` is left as it is, and the write fails.
  fs::remove(dir_ / "alive");
  fs::create_directory(dir_ / "alive");
  EXPECT_FALSE(writer.write(kNow + 16));
  EXPECT_TRUE(fs::is_directory(dir_ / "alive"));
  // The failed write leaves no spare behind either.
  EXPECT_EQ(entries(), (std::vector<std::string>{"alive", "precious"}));
}

TEST_F(HeartbeatTest, ProcessAliveNeedsTheSamePidAndStartTime) {
  pid_t self = ::getpid();
  auto start = process_start_time(self);
  ASSERT_TRUE(start);
  write(fmt::format("{} {} {}", kNow, self, *start));
  EXPECT_TRUE(app_process_alive(dir_.path()));
  write(fmt::format("{} {} {}", kNow, self, *start + 1));
  EXPECT_FALSE(app_process_alive(dir_.path())) << "a reused pid is another process";
  // With no start time there is no way to tell the app from a later process with its pid, so this
  // counts as not alive.
  write(fmt::format("{} {}", kNow, self));
  EXPECT_FALSE(app_process_alive(dir_.path()));
  // This pid is 2^32 above the real one. Cut down to 32 bits it would equal `self` and pass, so
  // the number has to be checked against its range and not truncated.
  write(fmt::format("{} {} {}", kNow, 4294967296ULL + self, *start));
  EXPECT_FALSE(app_process_alive(dir_.path()));
}

// Two questions decide the result: whether the heartbeat is fresh and whether its process still
// runs. A process known to be gone settles it at once, even with a fresh heartbeat; a stale
// heartbeat with a live process means stuck. A start time of 0 means unknown, and then the pid
// alone decides.
TEST_F(HeartbeatTest, PresenceTellsAGoneAppAtOnceAndAStuckOneFromAGoneOne) {
  // The smallest age that no longer counts as fresh.
  const std::uint64_t stale = kNow - kHeartbeatFreshSeconds;
  const auto own_start = process_start_time(::getpid());
  ASSERT_TRUE(own_start);
  const pid_t ended = ended_pid();
  struct Case {
    const char* name;
    std::string text;
    AppPresence presence;
  };
  const Case cases[] = {
      {"fresh, its process runs", own_heartbeat(kNow), AppPresence::running},
      {"fresh, start time unknown to the app", own_heartbeat(kNow, 0), AppPresence::running},
      {"fresh, nothing to look up", std::to_string(kNow), AppPresence::running},
      {"fresh, but its process ended", fmt::format("{} {} 5", kNow, ended),
       AppPresence::not_running},
      {"fresh, its pid now another process", own_heartbeat(kNow, *own_start + 1),
       AppPresence::not_running},
      {"stale, its process runs", own_heartbeat(stale), AppPresence::not_answering},
      {"stale, start time unknown, its pid runs", own_heartbeat(stale, 0),
       AppPresence::not_answering},
      {"stale, its process ended", fmt::format("{} {} 5", stale, ended), AppPresence::not_running},
      {"stale, nothing to look up", std::to_string(stale), AppPresence::not_running},
  };
  // This has to come before the first write, since it covers the case of no heartbeat file at all.
  EXPECT_EQ(app_presence(read_heartbeat(dir_.path()), kNow), AppPresence::not_running);
  for (const Case& c : cases) {
    write(c.text);
    EXPECT_EQ(app_presence(read_heartbeat(dir_.path()), kNow), c.presence) << c.name;
  }

  // An app that has exited, before its parent reaps it, answers nothing either.
  const pid_t exited = ::fork();
  if (exited == 0) {
    ::_exit(0);
  }
  // Until its parent waits for it, an ended child keeps its pid and shows state Z. A check that
  // only asked whether the pid exists would take it for a running app.
  const auto zombie = [&] {
    auto stat = read_process_stat(exited);
    return stat && stat->state == 'Z';
  };
  // The child needs a moment to exit; 500 rounds of 10 ms allow it about five seconds.
  for (int wait = 0; wait < 500 && !zombie(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(zombie());
  // Start time 0 switches off the comparison of start times, so the process state alone must give
  // the answer.
  write(fmt::format("{} {} 0", kNow, exited));
  EXPECT_EQ(app_presence(read_heartbeat(dir_.path()), kNow), AppPresence::not_running);
  ::waitpid(exited, nullptr, 0);
}

TEST_F(HeartbeatTest, AFifoOrAnOversizedFileIsNoHeartbeat) {
  // Without a non-blocking open this test hangs in the open of the FIFO (no writer comes).
  ASSERT_EQ(::mkfifo((dir_ / "alive").c_str(), 0600), 0);
  EXPECT_FALSE(read_heartbeat(dir_.path()));
  EXPECT_FALSE(heartbeat_fresh(dir_.path(), kNow));
  EXPECT_FALSE(app_process_alive(dir_.path()));
  fs::remove(dir_ / "alive");

  // The text takes 14 characters, so with the padding the file is 14 bytes over the cap.
  write(std::to_string(kNow) + " 1 2" + std::string(kHeartbeatMaxBytes, ' '));
  EXPECT_FALSE(read_heartbeat(dir_.path())) << "a file longer than the cap is read whole";
  // 14 characters plus the cap less 20 leaves the file 6 bytes under the cap, which shows that
  // length was the reason for refusing the one before and that trailing blanks do no harm.
  write(std::to_string(kNow) + " 1 2" + std::string(kHeartbeatMaxBytes - 20, ' '));
  EXPECT_TRUE(heartbeat_fresh(dir_.path(), kNow));
}

class SendRequestTest : public ::testing::Test {
 protected:
  // `send_request` takes no time argument, so heartbeats for it have to be written relative to the
  // real clock.
  static std::uint64_t now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }
  testing::TempDir dir_;
};

TEST_F(SendRequestTest, WritesNothingWhenTheAppIsNotRunningOrNotAnswering) {
  struct Case {
    const char* name;
    std::string heartbeat;
    /// The error, also as read a second later (a slow run may cross into the next second
    /// between writing the heartbeat and reading its age).
    std::string error;
    std::string error_a_second_later;
  };
  const pid_t self = ::getpid();
  const auto stuck = [self](std::string_view age) {
    return fmt::format(
        "Kelo is running (process {}) but hasn't answered for {}: it may be stuck. Restart the "
        "app.",
        self, age);
  };
  // A stale heartbeat gives two different messages, depending on whether its process still runs.
  // At 7200 seconds one second more still reads as 2 h, so both accepted texts are the same there.
  const Case cases[] = {
      {"stale", fmt::format("{} {} 5", now() - 15, ended_pid()), std::string(kAppNotRunning),
       std::string(kAppNotRunning)},
      {"fresh, but the app has quit", fmt::format("{} {} 5", now(), ended_pid()),
       std::string(kAppNotRunning), std::string(kAppNotRunning)},
      {"stale while the app runs", own_heartbeat(now() - 20), stuck("20 s"), stuck("21 s")},
      {"long stale while the app runs", own_heartbeat(now() - 7200), stuck("2 h"), stuck("2 h")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(atomic_write(dir_ / "alive", c.heartbeat));
    auto reply = send_request(dir_.path(), "status", Json::object(), std::chrono::seconds(10));
    ASSERT_FALSE(reply) << c.name;
    const std::string& message = reply.error().message;
    EXPECT_TRUE(message == c.error || message == c.error_a_second_later)
        << c.name << ": " << message;
    // Not even the folder may be made, so the refusal has to come before any preparation for
    // sending.
    EXPECT_FALSE(fs::exists(requests_folder(dir_.path()))) << c.name;
  }
}

TEST_F(SendRequestTest, ARequestOverTheAppsLimitIsRefusedAtOnceAndOneAtItGoesOut) {
  ASSERT_TRUE(atomic_write(dir_ / "alive", own_heartbeat(now())));
  // Written by the test and read by the serving thread, hence atomic.
  std::atomic<bool> done = false;
  std::thread app([&] {
    while (!done) {
      serve_requests(dir_.path(), now(), [](std::string_view command, const Json&) {
        return Json{{"ok", true}, {"echo", command}};
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The request file is {"cmd":"hold","args":{"reason":"…"}}: 35 bytes around the reason.
  const std::size_t fits = kRequestMaxBytes - 35;
  auto sent = send_request(dir_.path(), "hold", Json{{"reason", std::string(fits, 'x')}},
                           std::chrono::seconds(5));
  auto refused = send_request(dir_.path(), "hold", Json{{"reason", std::string(fits + 1, 'x')}},
                              std::chrono::seconds(5));
  done = true;
  // Joined before the first ASSERT below: a failed one returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  app.join();
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ((*sent)["echo"], "hold");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the request is too long to send (65537 bytes): Kelo takes requests of up to 64 KiB "
            "(65536 bytes). Shorten the text you gave, such as the reason.");
  EXPECT_TRUE(fs::is_empty(requests_folder(dir_.path())));
}

TEST_F(SendRequestTest, RoundTripThroughTheServingSide) {
  ASSERT_TRUE(atomic_write(dir_ / "alive", own_heartbeat(now())));
  std::atomic<bool> done = false;
  std::thread app([&] {
    while (!done) {
      serve_requests(dir_.path(), now(), [](std::string_view command, const Json& arguments) {
        return Json{{"ok", true}, {"echo", command}, {"args", arguments}};
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The sender can learn of its reply by inotify or by polling, and both ways have to give the
  // same result.
  for (ReplyWatching watching : {ReplyWatching::inotify, ReplyWatching::poll}) {
    auto reply = send_request(dir_.path(), "hold", Json{{"reason", "tests"}},
                              std::chrono::seconds(5), watching);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["echo"], "hold");
    EXPECT_EQ((*reply)["args"], Json({{"reason", "tests"}}));
  }
  done = true;
  app.join();
  EXPECT_TRUE(fs::is_empty(replies_folder(dir_.path()))) << "the tool deletes its reply";
  EXPECT_TRUE(fs::is_empty(requests_folder(dir_.path())));
}

TEST_F(SendRequestTest, RefusesAChannelFolderThatIsASymlinkAndWritesNothing) {
  for (const char* folder : {"requests", "replies"}) {
    testing::TempDir dir;
    // The fresh heartbeat gets the sender past its check for a running app, so the refusal comes
    // from the folder.
    ASSERT_TRUE(atomic_write(dir / "alive", own_heartbeat(now())));
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    fs::create_directory_symlink(elsewhere, dir / folder);

    auto reply = send_request(dir.path(), "status", Json::object(), std::chrono::seconds(1));
    ASSERT_FALSE(reply) << folder;
    EXPECT_EQ(reply.error().message, "couldn't send the request: " + (dir / folder).string() +
                                         " is a symbolic link, not a folder");
    EXPECT_TRUE(fs::is_empty(elsewhere)) << folder;
    // When `requests` is the link this looks through it into `elsewhere`. When `replies` is the
    // link, `requests` was made but must hold nothing: a request whose reply could not be received
    // must not be sent.
    EXPECT_TRUE(fs::is_empty(dir / "requests")) << folder << ": a request went out";
    struct stat info {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u) << folder;
  }
}

// The heartbeat claims a running app but nobody serves, so the wait of one second runs out. The
// request has to be withdrawn then, or the app could still run it after the sender has reported
// failure.
TEST_F(SendRequestTest, TimeOutDeletesTheRequest) {
  ASSERT_TRUE(atomic_write(dir_ / "alive", own_heartbeat(now())));
  auto reply = send_request(dir_.path(), "status", Json::object(), std::chrono::seconds(1));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, kAppDidNotAnswer);
  EXPECT_TRUE(fs::is_empty(requests_folder(dir_.path())));
  for (const char* folder : {"requests", "replies"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / folder).c_str(), &info), 0);
    // Nothing else made these folders, so the sender created both, private to their owner, before
    // it began to wait.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
}

}  // namespace
}  // namespace kelo
