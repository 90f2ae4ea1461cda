#pragma once

#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/directory_listing.h"
#include "util/unique_fd.h"

namespace kelo {

/// One device folder listed in a sysfs class folder, open for as long as the listing shows the
/// same entry. Every attribute file read from it stays open and is read again with one `pread`
/// from its start: sysfs writes an attribute afresh on every read from offset 0, so a kept file
/// always shows the value of the moment. A file replaced by another under the same name is not
/// seen (sysfs never does that; its devices go and come whole). An attribute that is missing is
/// remembered as missing while the device folder is unchanged (its change time is the same: no
/// entry was added or removed since), so a reading at rest opens nothing; a test tree that adds
/// an attribute to a device already read changes the folder, and the attribute is looked for
/// again. Move-only.
class SysfsDevice {
 public:
  SysfsDevice(std::string name, ino_t listed_inode)
      : name_(std::move(name)), inode_(listed_inode) {}

  const std::string& name() const { return name_; }

  /// The text of the attribute `name`, trimmed of surrounding white space. Absent when the
  /// device folder or the file cannot be opened, the file is not a regular file, or it cannot
  /// be read.
  std::optional<std::string> attribute(const char* name);
  /// The attribute parsed as `parse_number` does; absent also when it is not a finite number.
  std::optional<double> number(const char* name);

 private:
  friend class SysfsClassFolder;

  struct KeptFile {
    std::string name;
    UniqueFd fd;
  };

  /// The kept file of `name`, opened now when it is not kept yet; null when it cannot be.
  const UniqueFd* file(const char* name);
  /// Forgets the missing attributes when the folder changed since they were found missing;
  /// once a reading, before the first attribute that is not kept.
  void check_folder();

  std::string name_;
  /// The entry's inode in the class listing: another inode is another device.
  ino_t inode_ = 0;
  UniqueFd folder_;
  std::vector<KeptFile> files_;
  /// Attributes found missing, while the folder's change time is `missing_since_`.
  std::vector<std::string> missing_;
  /// None while the folder's change time cannot vouch for the absences: it could not be read,
  /// or it lies in the clock's current step, where a later change could get the same time.
  std::optional<timespec> missing_since_;
  /// Whether this reading has looked at the folder yet.
  bool folder_checked_ = false;
};

/// A sysfs class folder (`class/power_supply`, `class/thermal`) kept open between readings
/// and rewound for each, with the devices it lists kept as `SysfsDevice`s. Owned and used by
/// one thread.
class SysfsClassFolder {
 public:
  /// Lists the entries of `folder` whose names `wanted` accepts (all but "." and ".." when
  /// null).
  using NameFilter = bool (*)(std::string_view name);
  explicit SysfsClassFolder(std::filesystem::path folder, NameFilter wanted = nullptr);

  /// The devices the folder lists now, in name order; valid until the next call. A device
  /// no longer listed is forgotten with its files; an entry that now stands for another
  /// device (its inode in the listing changed: one unplugged, another plugged in under the
  /// same name) is opened afresh, and so is the folder when it was replaced (its inode
  /// changed). Empty when the folder is missing. A device whose folder cannot be opened is
  /// listed with no readable attributes, and opening it is tried again on the next call.
  std::span<SysfsDevice> devices();

 private:
  struct Entry {
    std::string name;
    ino_t inode = 0;
  };

  /// Opens the folder afresh when it is not open or its path leads to another folder now;
  /// false when it cannot be opened.
  bool open_folder();
  /// Brings `devices_` in line with `entries_`.
  void update_devices();

  std::filesystem::path path_;
  NameFilter wanted_;
  DirectoryHandle listing_;
  dev_t listing_device_ = 0;
  ino_t listing_inode_ = 0;
  std::vector<SysfsDevice> devices_;
  /// The latest listing, sorted by name; kept to reuse its room.
  std::vector<Entry> entries_;
};

}  // namespace kelo
