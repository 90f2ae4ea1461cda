/*
 * Tests how a tree of power supply files becomes one battery reading, through the one-shot
 * power_reading and through PowerSupplyReader, which is kept between readings. A table covers the
 * arithmetic and the choice between sources: supplies are written into a fake tree, read and
 * compared. The reader's tests change the tree between calls of read() and check that the changes
 * show, while descriptor counts tell which files it holds open. The last test also takes a reading
 * in a child process that is killed if it opens a file.
 */
#include "platform/linux/power_reading.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_tree.h"

namespace kelo {
namespace {

using Files = std::map<std::string, std::string>;
using Supplies = std::map<std::string, Files>;

struct Expected {
  std::uint32_t percent;
  double full_energy;
  double draw;
  // Follows the online files when the tree has a charger, else the battery status: with no charger
  // listed, Full is expected as on the charger and Discharging as not.
  bool on_charger;
  bool charging;
  // False when no battery gives a usable full energy, as with capacity files alone; full_energy is
  // then 0 and the percent comes from the capacities.
  bool has_energy;
};

struct Case {
  const char* name;
  Supplies supplies;
  std::optional<Expected> expected;
};

// 25 of 50 Wh, so 50 percent by energy. It has no capacity file, so a case can add one with
// another number to show which source is used.
const Files kHalfFullBattery = {{"type", "Battery\n"},
                                {"status", "Discharging\n"},
                                {"energy_full", "50000000\n"},
                                {"energy_now", "25000000\n"}};

// Charge times voltage overflows to infinity.
const Files kHugeChargeBattery = {{"type", "Battery"},
                                  {"status", "Full"},
                                  {"charge_full", "1e308"},
                                  {"charge_now", "1e308"},
                                  {"voltage_min_design", "1e308"}};

Files with(Files files, const Files& changes) {
  for (const auto& [name, text] : changes) {
    files[name] = text;
  }
  return files;
}

// Two batteries holding 10 of 40 and 50 of 60 Wh make 60 of 100, so 60 percent, while their
// capacities would average 50. Charge needs a voltage: 4 Ah times 11.4 V is 45.6 Wh. Without
// power_now the draw is 1.5 A times 12 V, 18 W. Capacities 40 and 61 average 50.5, which rounds to
// 51. A capacity of -5 is clamped to 0 and 1e300 to 100. An online value of 01 does not count as
// online, and garbage in present does not hide the battery.
const std::vector<Case> kCases = {
    {"single capacity wins over the energy ratio",
     {{"BAT0", with(kHalfFullBattery, {{"capacity", "51\n"}})}},
     Expected{51, 50, 0, false, false, true}},
    {"two batteries use the energy ratio, not the capacity mean",
     {{"BAT0", with(kHalfFullBattery,
                    {{"energy_full", "40000000"}, {"energy_now", "10000000"}, {"capacity", "90"}})},
      {"BAT1",
       with(kHalfFullBattery,
            {{"energy_full", "60000000"}, {"energy_now", "50000000"}, {"capacity", "10"}})}},
     Expected{60, 100, 0, false, false, true}},
    {"charge files only use the design voltage",
     {{"BAT0",
       {{"type", "Battery"},
        {"status", "Full"},
        {"charge_full", "4000000"},
        {"charge_now", "2000000"},
        {"voltage_min_design", "11400000"}}}},
     Expected{50, 45.6, 0, true, false, true}},
    {"charge files fall back to the present voltage",
     {{"BAT0",
       {{"type", "Battery"},
        {"status", "Full"},
        {"charge_full", "5000000"},
        {"charge_now", "1000000"},
        {"voltage_now", "10000000"}}}},
     Expected{20, 50, 0, true, false, true}},
    {"draw from current times voltage",
     {{"BAT0", with(kHalfFullBattery, {{"current_now", "1500000"}, {"voltage_now", "12000000"}})}},
     Expected{50, 50, 18, false, false, true}},
    {"power_now wins over current and a negative draw counts by its size",
     {{"BAT0",
       with(kHalfFullBattery,
            {{"power_now", "-7500000"}, {"current_now", "1500000"}, {"voltage_now", "12000000"}})}},
     Expected{50, 50, 7.5, false, false, true}},
    {"any charging battery makes the draw 0",
     {{"BAT0", with(kHalfFullBattery, {{"status", "Charging"}, {"power_now", "3000000"}})},
      {"BAT1", with(kHalfFullBattery, {{"power_now", "9000000"}})}},
     Expected{50, 100, 0, false, true, true}},
    {"a mouse battery is ignored",
     {{"BAT0", with(kHalfFullBattery, {{"capacity", "80"}})},
      {"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device\n"}, {"capacity", "5"}}}},
     Expected{80, 50, 0, false, false, true}},
    {"only a mouse battery gives no reading",
     {{"hidpp_battery_0",
       {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "5"}}}},
     std::nullopt},
    {"a battery that is not present is skipped",
     {{"BAT0", with(kHalfFullBattery, {{"present", "0"}})},
      {"BAT1", with(kHalfFullBattery, {{"present", "garbage"}, {"status", "Full"}})}},
     Expected{50, 50, 0, true, false, true}},
    {"an online mains supply means on the charger while discharging",
     {{"AC", {{"type", "Mains"}, {"online", "1\n"}}}, {"BAT0", kHalfFullBattery}},
     Expected{50, 50, 0, true, false, true}},
    {"an offline charger means on battery even when full",
     {{"AC", {{"type", "Mains"}, {"online", "0"}}},
      {"ucsi-source-psy-USBC000:001", {{"type", "USB_C"}, {"online", "01"}}},
      {"BAT0", with(kHalfFullBattery, {{"status", "Full"}})}},
     Expected{50, 50, 0, false, false, true}},
    {"a USB-PD supply online counts as the charger",
     {{"BAT0", kHalfFullBattery}, {"usb-pd", {{"type", "USB_PD"}, {"online", "1"}}}},
     Expected{50, 50, 0, true, false, true}},
    {"without energy the capacities are averaged and rounded half away from zero",
     {{"BAT0", {{"type", "Battery"}, {"status", "Full"}, {"capacity", "40"}}},
      {"BAT1", {{"type", "Battery"}, {"status", "Full"}, {"capacity", "61"}}}},
     Expected{51, 0, 0, true, false, false}},
    {"a battery without energy or capacity gives no reading",
     {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"power_now", "5000000"}}}},
     std::nullopt},
    {"garbage files read as unreadable",
     {{"BAT0",
       {{"type", "Battery"},
        {"status", ""},
        {"energy_full", "abc"},
        {"energy_now", ""},
        {"capacity", "NaN"},
        {"power_now", "inf"}}},
      {"BAT1", {{"type", "Battery"}, {"status", "Full"}, {"capacity", " 70 "}}}},
     Expected{70, 0, 0, true, false, false}},
    {"a zero full energy does not count",
     {{"BAT0", with(kHalfFullBattery, {{"energy_full", "0"}, {"capacity", "33"}})}},
     Expected{33, 0, 0, false, false, false}},
    {"out-of-range capacities are clamped",
     {{"BAT0", with(kHalfFullBattery, {{"capacity", "-5"}})},
      {"BAT1", {{"type", "Battery"}, {"status", "Full"}, {"present", "1"}}}},
     Expected{0, 50, 0, false, false, true}},
    {"huge numbers never crash",
     {{"BAT0", with(kHugeChargeBattery, {{"capacity", "1e300"}})}},
     Expected{100, HUGE_VAL, 0, true, false, true}},
    {"unknown and unreadable supply types are ignored",
     {{"weird", {{"type", "Wireless"}, {"online", "1"}}},
      {"broken", {{"online", "1"}}},
      {"BAT0", kHalfFullBattery}},
     Expected{50, 50, 0, false, false, true}},
    {"no supplies at all", {}, std::nullopt},
};

TEST(PowerReading, FakeTrees) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::FakeTree tree;
    // Made even for a case without supplies, so that one reads an empty folder; a missing folder
    // has its own test.
    tree.make_folder("class/power_supply");
    for (const auto& [supply, files] : c.supplies) {
      tree.write_all("class/power_supply/" + supply, files);
    }
    const auto reading = power_reading(tree.root());
    ASSERT_EQ(reading.has_value(), c.expected.has_value());
    if (!reading) {
      continue;
    }
    EXPECT_EQ(reading->percent, c.expected->percent);
    // Allows a few units in the last place, which leaves room for products such as 4 times 11.4,
    // and takes two equal infinities as equal, as the huge-number case needs.
    EXPECT_DOUBLE_EQ(reading->full_energy, c.expected->full_energy);
    EXPECT_DOUBLE_EQ(reading->draw, c.expected->draw);
    EXPECT_EQ(reading->on_charger, c.expected->on_charger);
    EXPECT_EQ(reading->charging, c.expected->charging);
    EXPECT_EQ(reading->has_energy, c.expected->has_energy);
  }
}

TEST(PowerReading, FollowsSuppliesLinkedFromTheirDevicesAsTheyComeAndGo) {
  // In sysfs each supply is a symbolic link to its device's folder; a reading is taken afresh
  // each time, so a charger plugged in or a battery taken out shows in the next one.
  testing::FakeTree tree;
  tree.write_all("devices/battery/BAT0", kHalfFullBattery);
  tree.write_all("devices/adapter/AC", {{"type", "Mains"}, {"online", "1"}});
  // A plain file beside the links, which the reading must pass over. Writing it also makes the
  // folder that the links are created in.
  tree.write("class/power_supply/notes.txt", "not a supply");
  const auto supplies = tree.root() / "class/power_supply";
  std::filesystem::create_directory_symlink("../../devices/battery/BAT0", supplies / "BAT0");

  auto reading = power_reading(tree.root());
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->percent, 50u);
  EXPECT_FALSE(reading->on_charger);

  std::filesystem::create_directory_symlink("../../devices/adapter/AC", supplies / "AC");
  reading = power_reading(tree.root());
  ASSERT_TRUE(reading.has_value());
  EXPECT_TRUE(reading->on_charger);

  // Removes the link alone; the device's folder stays. A charger without a battery gives no
  // reading.
  std::filesystem::remove(supplies / "BAT0");
  EXPECT_FALSE(power_reading(tree.root()).has_value());
}

TEST(PowerReading, MissingPowerSupplyFolderGivesNothing) {
  testing::FakeTree tree;
  EXPECT_FALSE(power_reading(tree.root()).has_value());
  EXPECT_FALSE(power_reading(tree.root() / "does-not-exist").has_value());
}

// Full and present energy both overflow to infinity, and infinity divided by infinity is not a
// number, so the ratio gives no percent. The table's huge-number case gets its 100 from a capacity
// file, which is absent here.
TEST(PowerReading, InfiniteEnergyWithoutCapacityGivesNoReading) {
  testing::FakeTree tree;
  tree.write_all("class/power_supply/BAT0", kHugeChargeBattery);
  EXPECT_FALSE(power_reading(tree.root()).has_value());
}

TEST(PowerSupplyReader, ReadsValuesRewrittenInPlaceThroughTheFilesItKeeps) {
  testing::FakeTree tree;
  tree.write_all("class/power_supply/AC", {{"type", "Mains"}, {"online", "0"}});
  tree.write_all("class/power_supply/BAT0",
                 with(kHalfFullBattery, {{"capacity", "51"}, {"power_now", "5000000"}}));
  PowerSupplyReader reader(tree.root());

  auto reading = reader.read();
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->percent, 51u);
  EXPECT_DOUBLE_EQ(reading->draw, 5);
  EXPECT_FALSE(reading->on_charger);
  EXPECT_EQ(tree.open_descriptors("class/power_supply/BAT0/capacity"), 1);
  // Baseline for the whole folder: later readings must reuse the kept files, so this count has to
  // stay the same.
  const int kept = tree.open_descriptors("class/power_supply");

  // sysfs rewrites a value in the same file; the charger is plugged in meanwhile.
  tree.write("class/power_supply/BAT0/capacity", "49\n");
  tree.write("class/power_supply/BAT0/power_now", "7500000\n");
  tree.write("class/power_supply/AC/online", "1\n");
  // Nothing changes between the two passes. The second one fails if a kept file is read on from
  // where the last read ended, which would find no text, instead of from its start.
  for (int pass = 0; pass < 2; ++pass) {
    reading = reader.read();
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->percent, 49u);
    EXPECT_DOUBLE_EQ(reading->draw, 7.5);
    EXPECT_TRUE(reading->on_charger);
  }
  EXPECT_EQ(tree.open_descriptors("class/power_supply"), kept);

  // A file missing so far is looked for again: the battery says it was taken out.
  tree.write("class/power_supply/BAT0/present", "0");
  EXPECT_FALSE(reader.read().has_value());
}

TEST(PowerSupplyReader, ReadsASupplyReplacedUnderItsNameAfreshAndForgetsOneRemoved) {
  testing::FakeTree tree;
  tree.write_all("class/power_supply/BAT0", kHalfFullBattery);
  tree.write_all("class/power_supply/BAT1", with(kHalfFullBattery, {{"energy_now", "50000000"}}));
  PowerSupplyReader reader(tree.root());
  auto reading = reader.read();
  ASSERT_TRUE(reading.has_value());
  // 25 and 50 Wh out of 50 each: 75 of 100.
  EXPECT_EQ(reading->percent, 75u);

  // Another battery under the first one's name, with files the first one did not have.
  tree.replace_folder("class/power_supply/BAT0", {{"type", "Battery"},
                                                  {"status", "Discharging"},
                                                  {"charge_full", "5000000"},
                                                  {"charge_now", "500000"},
                                                  {"voltage_min_design", "10000000"}});
  reading = reader.read();
  ASSERT_TRUE(reading.has_value());
  // The new battery holds 0.5 of 5 Ah at 10 V, so 5 of 50 Wh; with BAT1's 50 of 50 that is 55 of
  // 100. Files kept from the old folder would still give 75.
  EXPECT_EQ(reading->percent, 55u);
  EXPECT_DOUBLE_EQ(reading->full_energy, 100);

  std::filesystem::remove_all(tree.root() / "class/power_supply/BAT1");
  reading = reader.read();
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->percent, 10u);
  EXPECT_EQ(tree.open_descriptors("class/power_supply/BAT1"), 0);
}

TEST(PowerSupplyReader, ReadsTheFolderAfreshWhenItIsReplacedOrComesBack) {
  testing::FakeTree tree;
  tree.write_all("class/power_supply/BAT0", kHalfFullBattery);
  PowerSupplyReader reader(tree.root());
  ASSERT_TRUE(reader.read().has_value());

  // The old folder stays listable where it was moved to; the reading must not come from it.
  tree.replace_folder("class/power_supply",
                      {{"BAT0/type", "Battery"},
                       {"BAT0/status", "Discharging"},
                       {"BAT0/energy_full", "40000000"},
                       {"BAT0/energy_now", "10000000"}},
                      "power_supply.old");
  auto reading = reader.read();
  ASSERT_TRUE(reading.has_value());
  // 10 of 40 Wh in the new folder; the moved one would still give 50.
  EXPECT_EQ(reading->percent, 25u);
  EXPECT_EQ(tree.open_descriptors("class/power_supply.old"), 0);

  // A rename leaves the folder's files intact, so a reader still holding them could go on reading.
  // It must notice that the path no longer leads there and let them go.
  std::filesystem::rename(tree.root() / "class/power_supply", tree.root() / "class/gone");
  EXPECT_FALSE(reader.read().has_value());
  EXPECT_EQ(tree.open_descriptors("class/gone"), 0);
  std::filesystem::rename(tree.root() / "class/gone", tree.root() / "class/power_supply");
  reading = reader.read();
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->percent, 25u);
}

/// Waits until the clock has passed the last change of the folder `relative`, as it has on a
/// machine whose devices came long ago: only then are its missing attributes remembered.
void let_folder_settle(const testing::FakeTree& tree, const std::string& relative) {
  // The comparison with the clock is strict: while both show the same tick, a further change could
  // get the same timestamp, and the folder would look as if nothing had happened.
  const auto settled = [&] {
    struct stat info {};
    timespec now{};
    EXPECT_EQ(::stat((tree.root() / relative).c_str(), &info), 0);
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return info.st_ctim.tv_sec < now.tv_sec ||
           (info.st_ctim.tv_sec == now.tv_sec && info.st_ctim.tv_nsec < now.tv_nsec);
  };
  for (int wait = 0; wait < 1000 && !settled(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(settled());
}

/// Ends the process with SIGSYS on any system call that opens a file.
void forbid_opening_files() {
#if defined(__x86_64__)
  // A system call number can mean different calls on different architectures, so the filter checks
  // this value before it looks at the number.
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "forbid_opening_files needs this machine's audit architecture"
#endif
  // Jump counts are relative to the next instruction, so adding or removing a line shifts them.
  // The right architecture skips 1, over the first kill. The three comparisons skip 3, 2 and 1,
  // which all land on the final kill; a call matching none falls through to the allow. Where
  // __NR_open does not exist, openat is compared twice to keep the counts valid.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_open
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 3, 0),
#else
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 3, 0),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // An unprivileged process may install a filter only after setting no-new-privileges, so the
  // prctl comes first. Neither step can be undone, so call this only in a child about to exit.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    std::_Exit(2);
  }
}

// EXPECT_EXIT runs its block in a child process, so the filter does not bind the test itself,
// which goes on to write files. A forbidden open ends the child by a signal, which is not the
// expected exit status 0.
TEST(PowerSupplyReader, AReadingAtRestOpensNoFileAndAnAttributeAddedLaterIsPickedUp) {
  testing::FakeTree tree;
  tree.write_all("class/power_supply/AC", {{"type", "Mains"}, {"online", "0"}});
  tree.write_all("class/power_supply/BAT0", kHalfFullBattery);
  // Without this wait the first reading could fall in the same clock tick as the writes above; the
  // missing files would then be looked for again and the child below killed.
  let_folder_settle(tree, "class/power_supply/BAT0");
  PowerSupplyReader reader(tree.root());
  auto reading = reader.read();
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->percent, 50u);

  // The battery has no capacity, power or voltage files; the next reading looks for none of
  // them again, nor for anything else.
  EXPECT_EXIT(
      {
        forbid_opening_files();
        const auto again = reader.read();
        std::_Exit(again && again->percent == 50 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // A test tree adds a file to a battery already read: the change of its folder shows it.
  tree.write("class/power_supply/BAT0/capacity", "51\n");
  reading = reader.read();
  ASSERT_TRUE(reading.has_value());
  // The new capacity file wins over the energy ratio, which is still 50 percent.
  EXPECT_EQ(reading->percent, 51u);
  // The capacity write changed the folder, so it has to settle again before the next reading can
  // remember that present is missing. The write after that reading then tests that a remembered
  // absence is dropped when the folder changes.
  let_folder_settle(tree, "class/power_supply/BAT0");
  ASSERT_TRUE(reader.read().has_value());
  tree.write("class/power_supply/BAT0/present", "0");
  EXPECT_FALSE(reader.read().has_value());
}

}  // namespace
}  // namespace kelo
