#include "platform/linux/sysfs_class.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "platform/linux/sysfs_values.h"
#include "util/files.h"
#include "util/text.h"

namespace kelo {

namespace {

using AttributeBuffer = std::array<char, kAttributeLimit>;

/// The untrimmed text of the open attribute `fd`, in `buffer`. One read from the start is the
/// whole value: sysfs produces it at once on a read from offset 0.
std::optional<std::string_view> read_kept(const UniqueFd& fd, AttributeBuffer& buffer) {
  const auto filled = read_at_offset(fd.get(), buffer, 0, ShortRead::is_the_end);
  if (!filled) {
    return std::nullopt;
  }
  return std::string_view(buffer.data(), *filled);
}

}  // namespace

void SysfsDevice::check_folder() {
  // The clock is read before the folder: whatever changes the folder after this look stamps it
  // with a time no earlier than this one.
  timespec clock{};
  struct stat info {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &clock) != 0 || ::fstat(folder_.get(), &info) != 0) {
    missing_.clear();
    missing_since_.reset();
    return;
  }
  const timespec changed = info.st_ctim;
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (!missing_since_ || !same(*missing_since_, changed)) {
    missing_.clear();
  }
  // Adding or removing an entry sets the folder's change time from the clock, which moves in
  // steps of a few milliseconds: two changes within one step may share a time. A time the
  // clock has passed can only be followed by a later one.
  const bool passed = changed.tv_sec < clock.tv_sec ||
                      (changed.tv_sec == clock.tv_sec && changed.tv_nsec < clock.tv_nsec);
  missing_since_ = passed ? std::optional(changed) : std::nullopt;
}

const UniqueFd* SysfsDevice::file(const char* name) {
  for (const KeptFile& kept : files_) {
    if (kept.name == name) {
      return &kept.fd;
    }
  }
  if (!folder_) {
    return nullptr;
  }
  if (!std::exchange(folder_checked_, true)) {
    check_folder();
  }
  if (std::ranges::find(missing_, std::string_view(name)) != missing_.end()) {
    return nullptr;
  }
  AttributeFile opened = open_attribute_file_at(folder_.get(), name);
  if (!opened.fd) {
    if (opened.missing && missing_since_) {
      missing_.emplace_back(name);
    }
    return nullptr;
  }
  return &files_.emplace_back(KeptFile{name, std::move(opened.fd)}).fd;
}

std::optional<std::string> SysfsDevice::attribute(const char* name) {
  const UniqueFd* fd = file(name);
  if (fd == nullptr) {
    return std::nullopt;
  }
  AttributeBuffer buffer;
  const auto text = read_kept(*fd, buffer);
  if (!text) {
    return std::nullopt;
  }
  return std::string(trim(*text));
}

std::optional<double> SysfsDevice::number(const char* name) {
  const auto text = attribute(name);
  return text ? parse_number(*text) : std::nullopt;
}

SysfsClassFolder::SysfsClassFolder(std::filesystem::path folder, NameFilter wanted)
    : path_(std::move(folder)), wanted_(wanted) {}

bool SysfsClassFolder::open_folder() {
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0) {
    listing_.reset();
    devices_.clear();
    return false;
  }
  if (listing_ && now.st_dev == listing_device_ && now.st_ino == listing_inode_) {
    ::rewinddir(listing_.get());
    return true;
  }
  devices_.clear();
  listing_ = open_listing(AT_FDCWD, path_.c_str());
  struct stat opened {};
  if (!listing_ || ::fstat(::dirfd(listing_.get()), &opened) != 0) {
    listing_.reset();
    return false;
  }
  listing_device_ = opened.st_dev;
  listing_inode_ = opened.st_ino;
  return true;
}

void SysfsClassFolder::update_devices() {
  // Forget what the listing no longer shows as it was: gone, or another device now.
  std::erase_if(devices_, [&](const SysfsDevice& device) {
    const auto entry =
        std::lower_bound(entries_.begin(), entries_.end(), device.name(),
                         [](const Entry& e, const std::string& name) { return e.name < name; });
    return entry == entries_.end() || entry->name != device.name() || entry->inode != device.inode_;
  });
  // Both lists are sorted by name: one walk adds the new entries in their places.
  auto device = devices_.begin();
  for (const Entry& entry : entries_) {
    while (device != devices_.end() && device->name() < entry.name) {
      ++device;
    }
    if (device == devices_.end() || device->name() != entry.name) {
      device = devices_.emplace(device, entry.name, entry.inode);
    }
    device->folder_checked_ = false;
    if (!device->folder_) {
      // Class entries are symbolic links to the devices' folders: followed, as a path would be.
      device->folder_.reset(::openat(::dirfd(listing_.get()), entry.name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ++device;
  }
}

std::span<SysfsDevice> SysfsClassFolder::devices() {
  if (!open_folder()) {
    return {};
  }
  entries_.clear();
  while (const dirent* entry = ::readdir(listing_.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || (wanted_ != nullptr && !wanted_(name))) {
      continue;
    }
    entries_.push_back({std::string(name), entry->d_ino});
  }
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  update_devices();
  return devices_;
}

}  // namespace kelo
