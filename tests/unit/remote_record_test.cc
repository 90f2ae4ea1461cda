/*
 * Checks how the remote settings record and the cursor are kept as files in a folder. The record
 * goes through text and back, and through a save and a load; input that can't be used gives the
 * default record. A cursor is read back only if it passes a strict check on length and characters,
 * and is absent otherwise.
 */
#include "remote/remote_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/kelo_folder.h"
#include "temp_dir.h"
#include "util/files.h"

namespace kelo {
namespace {

using testing::TempDir;

// Stands for a failed parse as well as an empty object, so a caller can't tell the two apart from
// the record.
const RemoteRecord kDefaults{};

TEST(RemoteRecord, ParsesEachKeyAndDefaultsTheRest) {
  struct Case {
    const char* name;
    std::string_view text;
    RemoteRecord expected;
  };
  // Absent and unknown keys are harmless, but one wrong type or repeated key discards the whole
  // record: with "server": 5, the valid enabled and key are lost too.
  const Case cases[] = {
      {"all keys",
       R"({"enabled": true, "key": "k", "server": "https://relay.example", "panelUrl": "https://p"})",
       {true, "k", "https://relay.example", "https://p"}},
      {"absent keys default", R"({"enabled": true})", {true, "", "https://ntfy.sh", ""}},
      {"unknown keys ignored", R"({"key": "k", "colour": 3})", {false, "k", "https://ntfy.sh", ""}},
      {"empty object", "{}", kDefaults},
      {"not JSON", "{\"enabled\": tru", kDefaults},
      {"an array", "[true]", kDefaults},
      {"a string", "\"enabled\"", kDefaults},
      {"wrong type spoils all", R"({"enabled": true, "key": "k", "server": 5})", kDefaults},
      {"null is a wrong type", R"({"enabled": true, "panelUrl": null})", kDefaults},
      {"enabled as a number", R"({"enabled": 1, "key": "k"})", kDefaults},
      {"key given twice", R"({"enabled": true, "key": "a", "key": "b"})", kDefaults},
      {"empty file", "", kDefaults},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_remote_record(c.text), c.expected) << c.name;
  }
}

TEST(RemoteRecord, TextKeepsTheKeyOrderAndReadsBack) {
  const RemoteRecord record{true, "abc", "http://127.0.0.1:8080", "https://phone.example/p"};
  const std::string text = remote_record_text(record);
  // The exact comparison also fixes the two-space indent and the lack of a final newline.
  EXPECT_EQ(text,
            "{\n"
            "  \"enabled\": true,\n"
            "  \"key\": \"abc\",\n"
            "  \"server\": \"http://127.0.0.1:8080\",\n"
            "  \"panelUrl\": \"https://phone.example/p\"\n"
            "}");
  EXPECT_EQ(parse_remote_record(text), record);
}

TEST(RemoteRecord, SavedOwnerOnlyAndLoaded) {
  TempDir dir;
  // No file has been written yet, and loading still gives a usable record.
  EXPECT_EQ(load_remote_record(dir.path()), kDefaults);

  const RemoteRecord record{true, "secret-key", "https://relay.example", ""};
  // An older file readable by others must not keep its bits.
  { std::ofstream(dir / kRemoteFile) << "{}"; }
  ::chmod((dir / kRemoteFile).c_str(), 0644);
  ASSERT_TRUE(save_remote_record(dir.path(), record));
  struct stat info {};
  ASSERT_EQ(::stat((dir / kRemoteFile).c_str(), &info), 0);
  // The mask strips the file type bits but keeps setuid, setgid and sticky, so none of those may
  // be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(load_remote_record(dir.path()), record);

  TempDir other;
  // Saving does not create the folder; it returns false.
  EXPECT_FALSE(save_remote_record(other / "missing", record));
}

TEST(Cursor, OnlyOneToThirtyTwoAsciiLettersOrDigits) {
  struct Case {
    std::string_view file;
    std::optional<std::string_view> cursor;
  };
  // Whitespace is trimmed at the ends only, so "abc def" fails. The length limit is met exactly by
  // the 32-character case and passed by the 33-character one.
  const Case cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"  \tAbc1\n", "Abc1"},
      {"12345678901234567890123456789012", "12345678901234567890123456789012"},
      {"123456789012345678901234567890123", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"abc-def", std::nullopt},
      {"abc def", std::nullopt},
      {"abc_def", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
  };
  TempDir dir;
  const auto file = dir / kRemoteCursorFile;
  for (const auto& c : cases) {
    { std::ofstream(file, std::ios::trunc) << c.file; }
    EXPECT_EQ(read_cursor(file), c.cursor) << '"' << c.file << '"';
  }
  EXPECT_FALSE(read_cursor(dir / "absent"));
}

TEST(Cursor, WrittenWithoutNewlineOverTheOldOne) {
  TempDir dir;
  const auto file = dir / kRemoteCursorFile;
  write_cursor(file, "aLongerFirstCursor123");
  write_cursor(file, "short9");
  // Checks the raw text because read_cursor would hide mistakes: it trims a newline, and leftovers
  // of the longer cursor, as in "short9rFirstCursor123", would still pass as a valid one.
  EXPECT_EQ(read_file(file), "short9");
  EXPECT_EQ(read_cursor(file), "short9");
}

}  // namespace
}  // namespace kelo
