/*
 * Checks how PhoneControl turns menu clicks and command-line JSON into changes to the saved remote
 * record, the phone thread and the page shown to the user. The fixture's hooks record instead of
 * acting: a start keeps the PhoneLink and hands back a new stop flag, so a replaced thread shows
 * as flags[n]->requested(), and a test can speak for it through links[n]. Status lines travel
 * through the EngineChannel and count only once the test takes them out and passes them to
 * take_status(). The EnginePhoneLink tests at the end leave PhoneControl aside and put
 * PhoneLink::ask() against an engine played by the test.
 */
#include "app/phone_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/kelo_folder.h"
#include "remote/pairing.h"
#include "remote/remote_record.h"
#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* kPanel = "https://kelo.example/panel.html";

/// Phone control with recording stand-ins for the thread start and the browser: the started
/// threads are their stop flags and links, nothing runs.
class PhoneControlTest : public ::testing::Test {
 protected:
  PhoneControlTest() {
    PhoneControlHooks hooks;
    hooks.start = [this](const std::filesystem::path& folder, PhoneLink link) {
      EXPECT_EQ(folder, dir.path());
      // Kept before the start can fail, so `links` counts attempts while `flags` counts the
      // threads that started.
      links.push_back(std::move(link));
      if (!start_succeeds) {
        return std::optional<StopFlag>();
      }
      // The flag is shared: the control requests the stop on the same object the test looks at.
      flags.push_back(std::make_shared<PhoneStop>());
      return std::optional<StopFlag>(flags.back());
    };
    hooks.open = [this](const std::vector<std::string>& argv) -> Result<void> {
      opened.push_back(argv);
      return {};
    };
    hooks.random = [this](std::span<std::uint8_t> out) -> Result<void> {
      if (!random_works) {
        return fail("no entropy");
      }
      // Real random bytes, so that two keys made in one test differ.
      return fill_random(out);
    };
    control.emplace(dir.path(), channel, std::move(hooks));
  }

  void save(const RemoteRecord& record) { ASSERT_TRUE(save_remote_record(dir.path(), record)); }
  RemoteRecord record() const { return load_remote_record(dir.path()); }
  // A missing page reads as empty text, so a check that something is not on the page needs another
  // beside it that something is.
  std::string page() const { return read_file(dir / kPhonePageFile).value_or(""); }
  static mode_t mode_of(const std::filesystem::path& path) {
    // Zeroed first, so a failed stat gives mode 0 and matches no expected mode.
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Drops the file type bits: a regular file's 0100600 becomes 0600.
    return info.st_mode & 0777;
  }
  // nullopt means the click worked and there is nothing to tell the user.
  std::optional<Notice> click(MenuAction action) { return control->act(action); }

  TempDir dir;
  EngineChannel channel;
  std::vector<StopFlag> flags;
  std::vector<PhoneLink> links;
  std::vector<std::vector<std::string>> opened;
  bool start_succeeds = true;
  bool random_works = true;
  // Declared last and so destroyed first, while the folder, the channel and the vectors its hooks
  // write to still exist. It is optional because the hooks must be put together before it can be
  // built.
  std::optional<PhoneControl> control;
};

TEST_F(PhoneControlTest, PairingMakesAKeyStartsTheThreadAndOpensAPrivatePageWithTheCode) {
  save({.panel_url = kPanel});
  EXPECT_EQ(click(MenuAction::phone_on), std::nullopt);

  const RemoteRecord paired = record();
  EXPECT_TRUE(paired.enabled);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(paired.key.size(), 43u);
  EXPECT_TRUE(decode_phone_key(paired.key));
  // The record holds the key and the page holds the pairing link, so both files are for their
  // owner only.
  EXPECT_EQ(mode_of(dir / kRemoteFile), 0600u);
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_TRUE(control->running());

  EXPECT_EQ(mode_of(dir / kPhonePageFile), 0600u);
  // The link sits in HTML, so its escaped form is what the page contains.
  EXPECT_NE(page().find(escape_html(pairing_link(paired))), std::string::npos);
  EXPECT_NE(page().find("<svg"), std::string::npos);
  EXPECT_EQ(opened,
            (std::vector<std::vector<std::string>>{{"xdg-open", (dir / kPhonePageFile).string()}}));
}

TEST_F(PhoneControlTest, ShowKeepsTheKeyNewKeyReplacesItAndEachReplacesTheThread) {
  save({.panel_url = kPanel});
  ASSERT_EQ(click(MenuAction::phone_on), std::nullopt);
  const std::string first_key = record().key;
  const std::string first_page = page();

  ASSERT_EQ(click(MenuAction::phone_show), std::nullopt);
  EXPECT_EQ(record().key, first_key);
  // Same key and same address give the same page, byte for byte.
  EXPECT_EQ(page(), first_page);
  ASSERT_EQ(flags.size(), 2u);
  // Flags are in starting order: showing the code started thread 1 and stopped thread 0, although
  // the key stayed the same.
  EXPECT_TRUE(flags[0]->requested()) << "the first thread was told to stop";
  EXPECT_FALSE(flags[1]->requested());

  ASSERT_EQ(click(MenuAction::phone_new_key), std::nullopt);
  const std::string new_key = record().key;
  EXPECT_NE(new_key, first_key);
  EXPECT_TRUE(decode_phone_key(new_key));
  EXPECT_NE(page().find(new_key), std::string::npos);
  EXPECT_EQ(page().find(first_key), std::string::npos);
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_TRUE(flags[1]->requested());
  EXPECT_EQ(opened.size(), 3u);
}

TEST_F(PhoneControlTest, WithoutAPhonePageAddressTheSetupPageNamesTheRecordAndNoThreadRuns) {
  ASSERT_EQ(click(MenuAction::phone_on), std::nullopt);
  const RemoteRecord paired = record();
  EXPECT_TRUE(paired.enabled);
  EXPECT_EQ(paired.panel_url, default_panel_url());
  // What follows holds only for a build without an address of its own; the checks above hold for
  // both kinds.
  if (!default_panel_url().empty()) {
    GTEST_SKIP() << "this build names a phone page address";
  }
  EXPECT_NE(page().find("One step left"), std::string::npos);
  EXPECT_NE(page().find((dir / kRemoteFile).string()), std::string::npos);
  // Escaped because this is HTML; the hint in the JSON reply below has plain angle brackets.
  EXPECT_NE(page().find("kelo phone page &lt;https-address&gt;"), std::string::npos);
  EXPECT_EQ(page().find(paired.key), std::string::npos);
  EXPECT_EQ(opened.size(), 1u);
  // On, but nothing a phone could be paired with: no relay connection.
  EXPECT_TRUE(flags.empty());
  EXPECT_EQ(control->setup(), PhoneSetup::needs_page);

  // The address given, the thread starts; taken away again, it stops.
  EXPECT_EQ(control->answer(Json{{"action", "page"}, {"page", kPanel}})["phone_control"], "on");
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(record().panel_url, kPanel);
  const Json reply = control->answer(Json{{"action", "page"}, {"page", nullptr}});
  EXPECT_EQ(reply["phone_control"], "needs_page");
  EXPECT_EQ(reply["line"], "Phone control: needs a phone page address");
  EXPECT_EQ(reply["hint"], "Set it with: kelo phone page <https-address>");
  EXPECT_TRUE(flags[0]->requested());
  // Taking the address away stops the thread and starts no other in its place.
  EXPECT_EQ(flags.size(), 1u);
  EXPECT_EQ(control->answer(Json{{"action", "off"}})["phone_control"], "off");
  EXPECT_EQ(control->setup(), PhoneSetup::off);
}

TEST_F(PhoneControlTest, TheCommandLineTakesTheMenusWayAndGetsTheLinkInsteadOfAPage) {
  save({.panel_url = kPanel});
  const Json paired = control->answer(Json{{"action", "pair"}, {"new_key", false}});
  ASSERT_EQ(paired["ok"], true) << paired;
  const std::string key = record().key;
  EXPECT_TRUE(record().enabled);
  EXPECT_EQ(paired["link"], pairing_link(record()));
  EXPECT_EQ(paired["phone_control"], "on");
  EXPECT_EQ(paired["line"], "Phone control: on");
  EXPECT_EQ(paired["paired"], true);
  EXPECT_EQ(paired["panel_url"], kPanel);
  EXPECT_EQ(paired["server"], "https://ntfy.sh");
  EXPECT_TRUE(paired["status"].is_null());
  ASSERT_EQ(flags.size(), 1u);
  // The terminal shows the link; no page is written or opened.
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / kPhonePageFile));

  // Without `new_key` the key is kept, so the link is the same; the thread is still replaced,
  // which is why three pairings make three flags below.
  EXPECT_EQ(control->answer(Json{{"action", "pair"}})["link"], paired["link"]);
  const Json renewed = control->answer(Json{{"action", "pair"}, {"new_key", true}});
  const std::string renewed_key = record().key;
  EXPECT_NE(renewed_key, key);
  EXPECT_EQ(renewed["link"], pairing_link(record()));
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_TRUE(flags[1]->requested());

  const Json off = control->answer(Json{{"action", "off"}});
  EXPECT_EQ(off["phone_control"], "off");
  EXPECT_EQ(off.contains("link"), false);
  EXPECT_FALSE(record().enabled);
  EXPECT_TRUE(flags[2]->requested());
  const Json on = control->answer(Json{{"action", "on"}});
  EXPECT_EQ(on["phone_control"], "on");
  EXPECT_EQ(record().key, renewed_key) << "turning on again keeps the key";
  EXPECT_EQ(control->answer(Json{{"action", "show"}}), on);

  // A `page` action without `page` is an error, while `page` set to null is valid and clears the
  // address. `new_key` has to be a boolean, not a word.
  const Json bad[] = {Json::object(), Json{{"action", "dance"}},
                      Json{{"action", "pair"}, {"new_key", "yes"}}, Json{{"action", "page"}},
                      Json{{"action", "page"}, {"page", 5}}};
  for (const Json& arguments : bad) {
    const Json reply = control->answer(arguments);
    EXPECT_EQ(reply["ok"], false) << arguments;
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("phone takes the action"));
  }
  // A plain http address is refused, and the address saved before stays in the record.
  const Json refused = control->answer(Json{{"action", "page"}, {"page", "http://kelo.example"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(record().panel_url, kPanel);
}

TEST_F(PhoneControlTest, PairingFromTheTerminalWithoutAPhonePageAddressChangesNothing) {
  if (!default_panel_url().empty()) {
    GTEST_SKIP() << "this build names a phone page address";
  }
  const Json reply = control->answer(Json{{"action", "pair"}});
  EXPECT_EQ(reply, (Json{{"ok", false},
                         {"error",
                          "Pairing needs a phone page address first. Set it with: kelo phone "
                          "page <https-address>"}}));
  // The refusal comes before anything is saved, so not even the record file is created.
  EXPECT_FALSE(std::filesystem::exists(dir / kRemoteFile));
  EXPECT_TRUE(flags.empty());
}

TEST_F(PhoneControlTest, FailuresBeforeTheSaveChangeNothingAndSayWhy) {
  struct Case {
    const char* name;
    bool random_works;
    bool record_is_a_folder;
    const char* body;
  };
  const Case cases[] = {
      {"no random bytes", false, false,
       "Couldn't make a pairing key: the system's random source gave no random bytes."},
      {"the record can't be saved", true, true, "Couldn't save the pairing key."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also clears a folder left in the record's place, so each case starts with no
    // record.
    std::filesystem::remove_all(dir / kRemoteFile);
    random_works = c.random_works;
    if (c.record_is_a_folder) {
      // Renaming the new record over a folder fails, even for root.
      std::filesystem::create_directories(dir / kRemoteFile / "in-the-way");
    }
    EXPECT_EQ(click(MenuAction::phone_new_key), (Notice{"Phone control", c.body}));
    // The key is made and saved before the thread starts and the page is written, so a failure in
    // either of those steps leaves no thread, no page and no browser call.
    EXPECT_FALSE(control->running());
    EXPECT_TRUE(flags.empty());
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / kPhonePageFile));
  }
}

TEST_F(PhoneControlTest, OffKeepsTheKeyStopsTheThreadAndForgetsItsStatus) {
  save({.panel_url = kPanel});
  ASSERT_EQ(click(MenuAction::phone_on), std::nullopt);
  const std::string key = record().key;
  links.back().status("Couldn't reach https://ntfy.sh: Timeout was reached");
  // A deadline of now takes what is already queued and doesn't wait for more.
  auto message = channel.receive_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(message);
  // take_status() returns true when the line is accepted, false when it comes from a thread that
  // no longer counts.
  EXPECT_TRUE(control->take_status(std::get<PhoneStatusMessage>(*message)));
  EXPECT_EQ(control->status(), "Couldn't reach https://ntfy.sh: Timeout was reached");

  EXPECT_EQ(click(MenuAction::phone_off), std::nullopt);
  EXPECT_FALSE(record().enabled);
  EXPECT_EQ(record().key, key);
  EXPECT_TRUE(flags[0]->requested());
  EXPECT_FALSE(control->running());
  EXPECT_EQ(control->status(), std::nullopt);

  // The stopped thread's late line does not bring the status back.
  EXPECT_FALSE(control->take_status({1, "Couldn't reach https://ntfy.sh: late"}));
  EXPECT_EQ(control->status(), std::nullopt);
}

TEST_F(PhoneControlTest, OnlyTheRunningThreadsStatusCounts) {
  control->start();  // remote.json allows nothing here, but the stand-in starts anyway
  control->replace_running();
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_TRUE(flags[0]->requested());
  links[0].status("from the replaced thread");
  links[1].status("from the running thread");
  links[1].status(std::nullopt);
  std::vector<bool> changed;
  // Ends at the first empty read, since the deadline has passed by then.
  while (auto message = channel.receive_until(std::chrono::steady_clock::now())) {
    changed.push_back(control->take_status(std::get<PhoneStatusMessage>(*message)));
  }
  // In sending order: the replaced thread's line is dropped, the running thread's text is taken,
  // and its nullopt clears that text again.
  EXPECT_EQ(changed, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(control->status(), std::nullopt);

  // A thread that could not start is no phone control, and a wake starts none.
  start_succeeds = false;
  control->replace_running();
  EXPECT_FALSE(control->running());
  control->replace_running();
  // Two starts that worked and one that failed. The last replace_running() found no thread to
  // replace and didn't try.
  EXPECT_EQ(links.size(), 3u);
}

/// The phone thread's side of the link against an engine the test plays.
TEST(EnginePhoneLink, AnAnswerComesBackFromTheEngineThread) {
  // Declared before the jthread, whose destructor joins, so the channel outlives the thread that
  // reads from it.
  EngineChannel channel;
  PhoneLink link = engine_phone_link(channel, 1);
  std::jthread engine([&channel] {
    auto message = channel.receive_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(message);
    auto& request = std::get<PhoneRequestMessage>(*message);
    EXPECT_EQ(request.command, "mode");
    // The engine drops a request it reaches more than 10 seconds after it was sent.
    const auto left = request.deadline - std::chrono::steady_clock::now();
    // The second of slack allows for a slow machine between asking and receiving.
    EXPECT_GT(left, 9s);
    EXPECT_LE(left, 10s);
    request.reply.set_value(Json{{"ok", true}, {"echo", request.arguments}});
  });
  const EngineAnswer answer = link.ask("mode", Json{{"mode", "on"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"ok", true}, {"echo", {{"mode", "on"}}}}));
}

TEST(EnginePhoneLink, ABlockedOrLateEngineIsBusyAndAClosedChannelIsQuitting) {
  // `deadline` is how long the engine has to reach the request, `wait` how long ask() blocks for
  // the answer. Here the wait is the longer one, so a request is out of date before its asker
  // gives up.
  const PhoneAskTiming quick{.deadline = 20ms, .wait = 60ms};
  {
    // Nobody takes the request.
    EngineChannel channel;
    EXPECT_EQ(engine_phone_link(channel, 1, quick).ask("panel", Json::object()),
              std::unexpected(EngineSilence::busy));
  }
  {
    // The engine takes it after its deadline and drops it unanswered.
    EngineChannel channel;
    std::jthread engine([&channel] {
      // 30 ms is past the 20 ms deadline, yet the request still comes out of the queue: judging
      // the deadline is left to the reader. Leaving the lambda destroys the message with its reply
      // unset, which is what dropping it amounts to.
      std::this_thread::sleep_for(30ms);
      auto message = channel.receive_until(std::chrono::steady_clock::now() + 10s);
      ASSERT_TRUE(message);
    });
    EXPECT_EQ(engine_phone_link(channel, 1, PhoneAskTiming{.deadline = 20ms, .wait = 10s})
                  .ask("panel", Json::object()),
              std::unexpected(EngineSilence::busy));
  }
  {
    EngineChannel channel;
    channel.close();
    EXPECT_EQ(engine_phone_link(channel, 1, quick).ask("panel", Json::object()),
              std::unexpected(EngineSilence::quitting));
  }
  {
    // The engine quits while the request waits in the queue.
    EngineChannel channel;
    std::jthread engine([&channel] {
      std::this_thread::sleep_for(30ms);
      // Both times are 10 seconds, so the close after 30 ms is what ends ask(). Running out of
      // time would give `busy` instead.
      channel.close();
    });
    EXPECT_EQ(engine_phone_link(channel, 1, PhoneAskTiming{.deadline = 10s, .wait = 10s})
                  .ask("panel", Json::object()),
              std::unexpected(EngineSilence::quitting));
  }
}

}  // namespace
}  // namespace kelo
