#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kelo::cli {

/// Exit status of every failure: usage errors, unknown commands, failed requests, error
/// replies.
inline constexpr int kFailureStatus = 2;

using Arguments = std::vector<std::string>;

/// How a reply is printed without `--json`.
enum class Layout { status, hold, release, settings, power, energy, config, plain };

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
Result<int> perform_request(const std::filesystem::path& folder, const RequestPlan& plan,
                            bool json_output);

/// The text a reply is printed as (every line ends in a newline).
std::string reply_text(Layout layout, const Json& reply);

/// `kelo run -- <command> [args…]`: runs the command under a hold; the result is the child's
/// exit status.
Result<int> run_under_hold(const std::filesystem::path& folder, const Arguments& rest);

/// Whether `kelo run` was given a program at all (checked before anything is sent).
bool run_has_program(const Arguments& rest);

/// `kelo install`: the watchdog units, then the `installed` marker.
Result<int> install(const std::filesystem::path& folder);
/// `kelo doctor`: the health check, readable without the app.
Result<int> doctor(const std::filesystem::path& folder);
/// `kelo rescue`: stops the app if it runs and puts every journalled change back.
Result<int> rescue(const std::filesystem::path& folder);
/// `kelo uninstall`: what `rescue` does, then the watchdog units and the login item go.
Result<int> uninstall_kelo(const std::filesystem::path& folder);

/// A finite number of 0 or more written in full ("30", "1.5"); absent for anything else.
std::optional<double> parse_number(std::string_view text);

/// A number as JSON: an integer when it is whole.
Json number_json(double value);

}  // namespace kelo::cli
