#pragma once

// What the fuzz targets share: a private scratch folder for the parsers that read a path, and
// the cutting of one input into the several files a target feeds at once.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::fuzz {

/// The input of one run as text.
inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A folder of this process's own under the temporary folder, made on first use and removed
/// when the process exits normally.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path base = std::filesystem::temp_directory_path() / "kelo-fuzz-XXXXXX";
    std::string pattern = base.string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("kelo fuzz: mkdtemp");
      std::abort();
    }
    static std::filesystem::path made;
    made = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return made;
  }();
  return folder;
}

/// Writes `bytes` as the whole file `path`, making its folder. A harness that cannot write its
/// input would test nothing, so it stops the run.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("kelo fuzz: open");
    std::abort();
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written <= 0) {
      std::perror("kelo fuzz: write");
      std::abort();
    }
    done += static_cast<std::size_t>(written);
  }
  ::close(fd);
}

/// The line that separates the files of one input in the multi-file targets' corpora.
inline constexpr std::string_view kPartSeparator = "\n--8<--\n";

/// Cuts `text` into exactly `count` parts at the separator lines; missing parts are empty and
/// the last part keeps whatever follows.
inline std::vector<std::string_view> split_parts(std::string_view text, std::size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    const auto at = text.find(kPartSeparator);
    if (at == std::string_view::npos) {
      break;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + kPartSeparator.size());
  }
  parts.push_back(text);
  parts.resize(count);
  return parts;
}

}  // namespace kelo::fuzz
