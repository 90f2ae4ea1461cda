#pragma once

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace kelo {

/// A failure, carried as a value. `message` is one sentence written for a person; callers that
/// show errors show it as it stands.
struct Error {
  std::string message;

  /// An error built from a format string, e.g. `Error::format("process {} isn't running", pid)`.
  template <typename... Args>
  [[nodiscard]] static Error format(fmt::format_string<Args...> text, Args&&... args) {
    return Error{fmt::format(text, std::forward<Args>(args)...)};
  }

  /// An error for a failed system call: "<what>: <strerror(errno)>".
  [[nodiscard]] static Error from_errno(std::string_view what, int error_number = errno) {
    return Error{fmt::format("{}: {}", what, std::strerror(error_number))};
  }

  bool operator==(const Error&) const = default;
};

/// The return type of every fallible operation.
template <typename T>
using Result = std::expected<T, Error>;

/// Shorthand for returning a failure: `return fail("Can't reach systemd-logind");`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace kelo
