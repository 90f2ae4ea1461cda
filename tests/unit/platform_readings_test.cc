/*
 * Builds small throwaway directory trees that mimic sysfs and the ACPI button folder, then checks
 * what the platform readers make of them. The parsing and file-reading rules come first, followed
 * by heat level, external display, lid and host name. Most tests are tables: each row gets a fresh
 * tree, the reader is called with that tree's root, and the row's name is traced so a failure
 * names its case. ThermalZoneReader is the exception, since one reader and one tree live through a
 * sequence of changes whose order matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "platform/linux/machine_readings.h"
#include "platform/linux/sysfs_values.h"
#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

// Whitespace around a number is accepted, but the rest of the text must be one finite number. So
// "12abc" and "1 2" give no value instead of 12 or 1, and "1e999", which overflows a double, gives
// none instead of infinity.
TEST(SysfsValues, ParseNumber) {
  struct Row {
    const char* text;
    std::optional<double> expected;
  };
  const std::vector<Row> rows = {
      {"42", 42},       {" 12000000\n", 12000000},
      {"-1500", -1500}, {"1.5e3", 1500},
      {"", {}},         {"abc", {}},
      {"12abc", {}},    {"nan", {}},
      {"inf", {}},      {"1e999", {}},
      {"1 2", {}},      {"\n", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_number(row.text), row.expected);
  }
}

TEST(SysfsValues, ReadAttributeOnlyReadsSmallRegularFiles) {
  testing::FakeTree tree;
  tree.write("value", "  text \n");
  tree.make_folder("folder");
  EXPECT_EQ(read_attribute(tree.root() / "value"), "text");
  EXPECT_EQ(read_attribute(tree.root() / "folder"), std::nullopt);
  EXPECT_EQ(read_attribute(tree.root() / "missing"), std::nullopt);
  // A named pipe would block a plain read forever.
  ASSERT_EQ(::mkfifo((tree.root() / "pipe").c_str(), 0600), 0);
  // The ASSERT above matters here: without a pipe this path would simply be missing, and the check
  // would pass for the wrong reason.
  EXPECT_EQ(read_attribute(tree.root() / "pipe"), std::nullopt);
  // An oversized file is cut, not refused: of 100000 characters the first 8192 are returned.
  tree.write("huge", std::string(100000, '7'));
  EXPECT_EQ(read_attribute(tree.root() / "huge")->size(), 8192u);
}

// One folder below class/thermal, with its files as name and content. The folder need not be a
// thermal zone; one case uses cooling_device0.
struct Zone {
  std::string name;
  std::map<std::string, std::string> files;
};

// Levels run from 0 for no usable temperature through 1 normal and 2 hot to 3 critical.
struct HeatCase {
  const char* name;
  std::vector<Zone> zones;
  HeatLevel expected;
};

// Temperatures are in thousandths of a degree. The passive trip point at 90000 is a decoy: if it
// were taken for the critical one, a zone at 99000 would already be past it and not merely hot.
// The critical point goes second, so a reader has to scan beyond the first trip point to find it.
std::map<std::string, std::string> zone_at(const char* temp, const char* critical = nullptr) {
  std::map<std::string, std::string> files = {
      {"temp", temp}, {"trip_point_0_type", "passive\n"}, {"trip_point_0_temp", "90000"}};
  if (critical != nullptr) {
    files["trip_point_1_type"] = "critical\n";
    files["trip_point_1_temp"] = critical;
  }
  return files;
}

// The level follows from the distance to the critical point. Gaps of 3 and 4 degrees give 3, gaps
// of 6 and 14 give 2, and 16 or more gives 1. The rows at 86 and 84 against 100 therefore bracket
// the step between hot and normal, and 99 against the default of 105 leaves 6, which is hot.
TEST(HeatLevel, FakeTrees) {
  const std::vector<HeatCase> cases = {
      {"96 C against a critical point of 100 is critical",
       {{"thermal_zone0", zone_at("96000", "100000")}},
       3},
      {"86 C is hot", {{"thermal_zone0", zone_at("86000", "100000")}}, 2},
      {"84 C is normal", {{"thermal_zone0", zone_at("84000", "100000")}}, 1},
      {"without a critical point 105 applies", {{"thermal_zone0", zone_at("99000")}}, 2},
      {"a critical point out of range is no critical point",
       {{"thermal_zone0", zone_at("58000", "55000")}},
       1},
      {"a later critical point replaces an earlier one",
       {{"thermal_zone0",
         {{"temp", "80000"},
          {"trip_point_0_type", "critical"},
          {"trip_point_0_temp", "120000"},
          {"trip_point_1_type", "critical"},
          {"trip_point_1_temp", "84000"}}}},
       3},
      {"the scan stops at the first missing trip point",
       {{"thermal_zone0",
         {{"temp", "80000"},
          {"trip_point_0_type", "passive"},
          {"trip_point_2_type", "critical"},
          {"trip_point_2_temp", "84000"}}}},
       1},
      {"temp 0 and cooling devices are ignored",
       {{"thermal_zone0", zone_at("0", "100000")}, {"cooling_device0", {{"temp", "99000"}}}},
       0},
      {"garbage, negative and impossible temperatures are ignored",
       {{"thermal_zone0", {{"temp", "hot"}}},
        {"thermal_zone1", {{"temp", "-5000"}}},
        {"thermal_zone2", {{"temp", "151000"}}},
        {"thermal_zone3", {{"temp", ""}}}},
       0},
      {"the hottest zone decides",
       {{"thermal_zone0", zone_at("40000", "100000")},
        {"thermal_zone1", zone_at("97000", "100000")},
        {"thermal_zone2", zone_at("50000")}},
       3},
  };
  for (const HeatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A tree per case keeps zones of an earlier row from deciding this one, because the hottest
    // zone wins.
    testing::FakeTree tree;
    tree.make_folder("class/thermal");
    for (const Zone& zone : c.zones) {
      tree.write_all("class/thermal/" + zone.name, zone.files);
    }
    EXPECT_EQ(heat_level(tree.root()), c.expected);
  }
}

TEST(ThermalZoneReader, FollowsTemperaturesRewrittenInPlaceAndZonesThatComeAndGo) {
  testing::FakeTree tree;
  tree.write_all("class/thermal/thermal_zone0", zone_at("50000", "100000"));
  ThermalZoneReader reader(tree.root());
  EXPECT_EQ(reader.read(), 1u);
  // The reader holds the temperature file open between reads, so the next write has to be seen
  // through that same descriptor.
  EXPECT_EQ(tree.open_descriptors("class/thermal/thermal_zone0/temp"), 1);

  tree.write("class/thermal/thermal_zone0/temp", "97000\n");
  EXPECT_EQ(reader.read(), 3u);

  // A zone added later, its own critical point only a trip point further on.
  tree.write_all("class/thermal/thermal_zone1", zone_at("60000"));
  // Cooling zone 0 to 40 leaves the new zone at 60 to decide. Against the default of 105 that is
  // still normal.
  tree.write("class/thermal/thermal_zone0/temp", "40000\n");
  EXPECT_EQ(reader.read(), 1u);
  tree.write_all("class/thermal/thermal_zone1",
                 {{"trip_point_1_type", "critical"}, {"trip_point_1_temp", "64000"}});
  // The trip point appeared after the zone had already been read once, so limits must not be fixed
  // at first sight: 60 against 64 leaves 4 degrees, which is critical.
  EXPECT_EQ(reader.read(), 3u);

  // On Linux a deleted file stays readable through an open descriptor. The reader must therefore
  // drop the zone and close its file, or the old 60 degrees would keep counting.
  std::filesystem::remove_all(tree.root() / "class/thermal/thermal_zone1");
  EXPECT_EQ(reader.read(), 1u);
  EXPECT_EQ(tree.open_descriptors("class/thermal/thermal_zone1"), 0);
}

TEST(HeatLevel, MissingThermalFolderIsUnknown) {
  testing::FakeTree tree;
  EXPECT_EQ(heat_level(tree.root()), 0u);
}

// The status has to match as a whole word after trimming, since "disconnected" also contains
// "connected".
TEST(ExternalDisplay, FakeTrees) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> statuses;  // entry → status text ("" = no file)
    bool expected;
  };
  const std::vector<Row> rows = {
      {"built-in panel connected, HDMI disconnected",
       {{"card0-eDP-1", "connected\n"}, {"card0-HDMI-A-1", "disconnected\n"}},
       false},
      {"HDMI connected with a newline",
       {{"card0-eDP-1", "connected\n"}, {"card0-HDMI-A-1", "connected\n"}},
       true},
      {"LVDS, DSI and entries without a hyphen never count",
       {{"card1-LVDS-1", "connected"}, {"card0-DSI-1", "connected"}, {"version", "connected"}},
       false},
      {"an unreadable status is not connected", {{"card0-DP-1", ""}}, false},
      {"a DisplayPort monitor counts", {{"card0-DP-2", " connected "}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FakeTree tree;
    tree.make_folder("class/drm");
    for (const auto& [entry, status] : row.statuses) {
      if (status.empty()) {
        // The connector folder exists but holds no status file, which is how the unreadable case
        // is produced.
        tree.make_folder("class/drm/" + entry);
      } else {
        tree.write("class/drm/" + entry + "/status", status);
      }
    }
    EXPECT_EQ(external_display_connected(tree.root()), row.expected);
  }
  testing::FakeTree empty;
  EXPECT_FALSE(external_display_connected(empty.root()));
}

// Either source is enough: a portable chassis type such as 9 or 31, or a lid button. A button
// outweighs a desktop chassis, while an existing but empty ACPI folder does not count as one.
TEST(HasLid, ChassisTypeThenAcpiButtons) {
  struct Row {
    const char* name;
    const char* chassis;  // nullptr = no file
    bool acpi_button;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"laptop chassis", "9\n", false, true},
      {"convertible chassis", "31", false, true},
      {"desktop chassis, empty ACPI lid folder", "3", false, false},
      {"desktop chassis with an ACPI lid button", "3", true, true},
      {"garbage chassis, no button", "laptop", false, false},
      {"no chassis file, a button", nullptr, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FakeTree sys;
    testing::FakeTree acpi;
    if (row.chassis != nullptr) {
      sys.write("class/dmi/id/chassis_type", row.chassis);
    }
    if (row.acpi_button) {
      acpi.write("LID0/state", "state:      open\n");
    }
    EXPECT_EQ(has_lid(sys.root(), acpi.root()), row.expected);
  }
  testing::FakeTree sys;
  EXPECT_FALSE(has_lid(sys.root(), sys.root() / "missing"));
}

TEST(HostName, EnvironmentThenFileThenFallback) {
  testing::TempDir dir;
  // The variable takes precedence over the file, so a value inherited from the machine running the
  // tests would hide every file check below.
  testing::ScopedEnv no_name("COMPUTERNAME", nullptr);
  EXPECT_EQ(host_name(dir / "missing"), "this laptop");
  ASSERT_TRUE(atomic_write(dir / "hostname", ""));
  EXPECT_EQ(host_name(dir / "hostname"), "this laptop");
  ASSERT_TRUE(atomic_write(dir / "hostname", " \n\t\n"));
  EXPECT_EQ(host_name(dir / "hostname"), "this laptop");
  ASSERT_TRUE(atomic_write(dir / "hostname", "  thinkpad\n"));
  EXPECT_EQ(host_name(dir / "hostname"), "thinkpad");
  // Declared last, so it is destroyed before no_name and the two changes to the same variable are
  // undone in reverse order.
  testing::ScopedEnv name("COMPUTERNAME", "STUDIO");
  EXPECT_EQ(host_name(dir / "hostname"), "STUDIO");
}

}  // namespace
}  // namespace kelo
