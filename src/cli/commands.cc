/*
 * Decides what a parsed command line does and returns its exit status. run_command() tries help
 * and version first, then offers the word to plan_request(); what that does not claim is compared
 * with the commands carried out here. Usage errors come back as a failed Result for the caller to
 * print, whereas connect() prints its per-agent errors itself.
 */
#include "cli/commands.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "ai/agent_connect.h"
#include "cli/command_table.h"
#include "cli/maintenance_commands.h"
#include "cli/output.h"
#include "cli/requests.h"
#include "cli/run_under_hold.h"
#include "ipc/request_client.h"
#include "mcp/mcp_server.h"
#include "mcp/setup_prompt.h"
#include "util/home.h"

namespace kelo::cli {
namespace {

constexpr std::string_view kHelp =
    "kelo " KELO_VERSION
    "\n"
    "kelo: keep the laptop awake with the lid closed while work runs\n"
    "\n";

// Requests from the MCP session go out through send_request(); the handler holds its own copy of
// `folder`.
int serve_mcp(const std::filesystem::path& folder) {
  McpServer server(
      [folder](std::string_view command, const Json& arguments, std::chrono::seconds timeout) {
        return send_request(folder, command, arguments, timeout);
      },
      ::getpid());
  return run_mcp_server(STDIN_FILENO, STDOUT_FILENO, server);
}

// No argument means "all"; a second word is refused rather than ignored.
[[nodiscard]] Result<int> connect(const Arguments& rest) {
  auto target = parse_connect_target(rest.empty() ? "all" : rest[0]);
  if (!target || rest.size() > 1) {
    return fail("usage: kelo connect [claude|codex]");
  }
  auto executable = current_executable();
  if (!executable) {
    return fail(executable.error());
  }
  auto home = home_folder();
  if (!home) {
    return fail("can't find your home folder (set HOME)");
  }
  auto outcomes = connect_agents(*target, *home, *executable);
  if (outcomes.empty()) {
    print(std::string(kNoAgentFound) + "\n");
    return 0;
  }
  // One agent's failure doesn't stop the others from being reported. The status turns to 2 and
  // stays there, but the Result is still a success: the error text is already printed, and
  // returning it would print it twice.
  int status = 0;
  for (const auto& outcome : outcomes) {
    if (outcome.line) {
      print(*outcome.line + "\n");
    } else {
      print_error(outcome.line.error().message);
      status = kFailureStatus;
    }
  }
  return status;
}

bool is_help(std::string_view command) {
  return command == "help" || command == "-h" || command == "--help";
}

bool is_version(std::string_view command) {
  return command == "version" || command == "-V" || command == "--version";
}

}  // namespace

// Only the exceptions are listed, so a misspelled word also counts as needing the folder.
bool command_needs_kelo_folder(const CommandLine& line) {
  const std::string& command = line.command;
  return !(is_help(command) || is_version(command) || command == "doctor" || command == "prompt" ||
           command == "mcp-setup");
}

[[nodiscard]] Result<int> run_command(const std::filesystem::path& folder,
                                      const CommandLine& line) {
  const std::string& command = line.command;
  const Arguments& rest = line.rest;
  if (is_help(command)) {
    print(std::string(kHelp) + help_listing());
    return 0;
  }
  if (is_version(command)) {
    print("kelo " KELO_VERSION "\n");
    return 0;
  }
  // The result has two layers. An empty outer value means the word is no request and the
  // comparisons below go on; an error inside means it was claimed but can't be carried out as
  // given. Only this path passes json_output on.
  if (auto planned = plan_request(command, rest)) {
    if (!*planned) {
      return fail(planned->error());
    }
    return perform_request(folder, **planned, line.json_output);
  }
  if (command == "run") {
    if (!run_has_program(rest)) {
      return fail("usage: kelo run -- <command> [args…]");
    }
    return run_under_hold(folder, rest);
  }
  if (command == "mcp") {
    return serve_mcp(folder);
  }
  if (command == "mcp-setup") {
    auto executable = current_executable();
    if (!executable) {
      return fail(executable.error());
    }
    print(mcp_setup_text(*executable));
    return 0;
  }
  if (command == "connect") {
    return connect(rest);
  }
  if (command == "install") {
    return install(folder);
  }
  if (command == "doctor") {
    return doctor(folder);
  }
  if (command == "rescue") {
    return rescue(folder);
  }
  if (command == "uninstall") {
    return uninstall_kelo(folder);
  }
  if (command == "prompt") {
    print(std::string(kSetupPrompt) + "\n");
    return 0;
  }
  return fail("unknown command " + quoted_text(command) + ". Try `kelo help`.");
}

}  // namespace kelo::cli
