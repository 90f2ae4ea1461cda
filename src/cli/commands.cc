#include "cli/commands.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "ai/agent_connect.h"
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
    "\n"
    "  kelo                          what Kelo is doing (add --json for machine-readable)\n"
    "  kelo run -- <command…>        keep awake while a command runs, then let it sleep\n"
    "  kelo on [minutes | until 7]   stay awake (for a while, or until 07:00)\n"
    "  kelo auto                     stay awake only while an agent is working (default)\n"
    "  kelo off                      never keep awake (holds from `run` and agents still work)\n"
    "  kelo hold [minutes] [reason]  keep awake until `kelo release` (or for N minutes)\n"
    "  kelo release [id]             end one hold, or all\n"
    "  kelo wake-at HH:MM [minutes]  wake from sleep then and stay awake a while (off cancels)\n"
    "  kelo check-in 0|15|30|60      while asleep with the lid shut, wake this often to pick up "
    "a wake from the phone\n"
    "  kelo preset max_battery | balanced | full_speed\n"
    "  kelo rule <app> leave | slow | pause | default\n"
    "  kelo watch <app> [--remove]   an app that keeps it awake while busy (blender, ffmpeg…)\n"
    "  kelo set <key> <value>        change any setting\n"
    "  kelo settings                 every setting, its value, allowed values and what it does\n"
    "  kelo power                    power use now and which setting would cut it\n"
    "  kelo energy                   apps using the most CPU, and what closing the lid does to "
    "each\n"
    "  kelo config                   where the settings file is\n"
    "  kelo sleep                    let it sleep now (agents wait until the lid opens again)\n"
    "  kelo mcp                      run as an MCP server (stdio) for Claude Code, Codex, "
    "Gemini…\n"
    "  kelo mcp-setup                print the commands that add Kelo to your agents\n"
    "  kelo connect [claude|codex]   add Kelo's MCP server to Claude Code and Codex\n"
    "  kelo prompt                   the prompt that has your agent set Kelo up with you\n"
    "\n"
    "  kelo doctor                   health check: what Kelo has changed, watchdog, journals\n"
    "  kelo rescue                   put every app and setting Kelo changed back, even if the "
    "app is stuck\n"
    "  kelo install                  register the watchdog (done automatically on first launch)\n"
    "  kelo uninstall                put everything back, then remove the watchdog and login "
    "item\n";

/// The word as a double-quoted string with the usual escapes.
std::string quoted(const std::string& word) {
  return Json(word).dump(-1, ' ', false, Json::error_handler_t::replace);
}

int serve_mcp(const std::filesystem::path& folder) {
  McpServer server(
      [folder](std::string_view command, const Json& arguments, std::chrono::seconds timeout) {
        return send_request(folder, command, arguments, timeout);
      },
      ::getpid());
  return run_mcp_server(STDIN_FILENO, STDOUT_FILENO, server);
}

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

}  // namespace

[[nodiscard]] Result<int> run_command(const std::filesystem::path& folder,
                                      const CommandLine& line) {
  const std::string& command = line.command;
  const Arguments& rest = line.rest;
  if (command == "help" || command == "-h" || command == "--help") {
    print(kHelp);
    return 0;
  }
  if (command == "version" || command == "-V" || command == "--version") {
    print("kelo " KELO_VERSION "\n");
    return 0;
  }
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
  return fail("unknown command " + quoted(command) + ". Try `kelo help`.");
}

}  // namespace kelo::cli
