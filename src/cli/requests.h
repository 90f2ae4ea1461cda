#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "cli/layouts.h"
#include "util/json.h"
#include "util/result.h"

namespace kelo::cli {

/// One request to the app, fully worked out from the command line before anything is sent.
struct RequestPlan {
  std::string request;
  Json arguments;
  std::chrono::seconds timeout{10};
  Layout layout = Layout::plain;
};

/// The request of a request command, or the usage error of its arguments; absent when
/// `command` is not a request command.
std::optional<Result<RequestPlan>> plan_request(std::string_view command, const Arguments& rest);

/// Sends a planned request and prints the reply; the result is the exit status.
[[nodiscard]] Result<int> perform_request(const std::filesystem::path& folder,
                                          const RequestPlan& plan, bool json_output);

/// A finite number of 0 or more written in full ("30", "1.5"); absent for anything else.
std::optional<double> parse_number(std::string_view text);

/// A number as JSON: an integer when it is whole.
Json number_json(double value);

}  // namespace kelo::cli
