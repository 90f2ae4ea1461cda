#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace kelo {

/// Delivers one command to the running app and returns its reply (`send_request` in the real
/// server).
using RequestSender = std::function<Result<Json>(std::string_view command, const Json& arguments,
                                                 std::chrono::seconds timeout)>;

/// Lines longer than this are refused as a parse error, and so is nesting deeper than
/// `kMcpMaxNesting`; a batch is handled up to `kMcpMaxBatch` messages and the rest is answered
/// with one error. A client cannot make the server run out of memory or stack, nor make it
/// write more than a bounded answer for one line. A request to the app is at most 64 KiB, so
/// a line of 1 MiB leaves room for any message worth sending.
inline constexpr std::size_t kMcpMaxLineBytes = std::size_t{1} * 1024 * 1024;
inline constexpr std::size_t kMcpMaxNesting = 128;
inline constexpr std::size_t kMcpMaxBatch = 100;

/// The MCP server (JSON-RPC 2.0, one message per line). Each tool call becomes one request to
/// the app; holds are tied to `session_pid`, so they end with the session.
class McpServer {
 public:
  McpServer(RequestSender send, pid_t session_pid);

  /// Handles one input line; returns the compact JSON line to write back (without the
  /// newline), or absent when nothing is to be answered (notifications, empty batches).
  std::optional<std::string> handle_line(std::string_view line);

  /// Input ended: releases every hold this session made (a failure is ignored).
  void end_session();

 private:
  std::optional<Json> handle_message(const Json& message);
  Json call_tool(const std::string& tool, const Json& params);

  RequestSender send_;
  pid_t session_pid_;
};

/// Serves MCP on `input` and `output` until the input ends, then ends the session. Returns
/// the exit status (0).
int run_mcp_server(int input, int output, McpServer& server);

}  // namespace kelo
