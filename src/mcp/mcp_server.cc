/*
 * Answers JSON-RPC messages read one per line and turns an agent's tool calls into requests to the
 * app. `run_mcp_server` gathers bytes into lines for `handle_line`, which checks size and nesting,
 * parses, and hands each message to `handle_message`; `tools/call` goes on to `call_tool`, which
 * sends through `send_`. All of it runs in one loop, so a tool call waiting for its reply holds up
 * the lines behind it. The session's pid goes out with each hold, and `end_session` releases by
 * that same pid after the last line.
 */
#include "mcp/mcp_server.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "mcp/mcp_tools.h"
#include "mcp/setup_prompt.h"
#include "util/files.h"

namespace kelo {

namespace {

constexpr std::chrono::seconds kToolTimeout{10};
constexpr std::chrono::seconds kSessionEndTimeout{2};
constexpr const char* kDefaultProtocolVersion = "2025-06-18";
constexpr const char* kInstructions =
    "Kelo keeps this laptop awake with the lid closed while you work. Call stay_awake before "
    "long unattended work and release when done; check status for battery and hours left. To "
    "tune it: settings lists every setting, power shows what's using power and which setting "
    "fixes it. If asked to set Kelo up, follow setup_prompt.";
constexpr const char* kDefaultHoldReason = "Asked by an agent";

// No indent means no line break in the output, which one message per line depends on. Invalid
// UTF-8 in a string is replaced rather than making `dump` throw.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json result_message(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json error_message(const Json& id, int code, std::string message) {
  return Json{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

Json parse_error() {
  return error_message(nullptr, -32700, "Parse error");
}

Json invalid_request(const Json& id) {
  return error_message(id, -32600, "Invalid Request");
}

// `is_error` marks a known tool whose request failed; a call that names no known tool gets a
// JSON-RPC error instead.
Json tool_result(std::string text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})},
              {"isError", is_error}};
}

/// Whether brackets nest deeper than the limit anywhere in `text` (strings skipped). Checked
/// before parsing, so that echoing a deeply nested id can never exhaust the stack.
bool nests_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The limit itself still passes: with 128 allowed, the 129th open bracket is refused.
      if (++depth > kMcpMaxNesting) {
        return true;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is not counted, as the unsigned depth would wrap; the
      // parser rejects such text afterwards.
      --depth;
    }
  }
  return false;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string name_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : compact(value);
}

/// The request and its arguments for each tool that goes to the app unchanged.
const char* plain_request(std::string_view tool) {
  struct Mapping {
    std::string_view tool;
    const char* request;
  };
  // A tool and its request can differ in name: `settings` sends `schema`. An entry here is enough
  // for `handle_message` to accept the tool and `call_tool` to forward it.
  static constexpr Mapping kMappings[] = {
      {"status", "status"},     {"energy", "energy"},   {"power", "power"},
      {"settings", "schema"},   {"set_mode", "mode"},   {"set_preset", "preset"},
      {"set_app_rule", "rule"}, {"watch_app", "watch"}, {"set_setting", "set"},
  };
  for (const auto& mapping : kMappings) {
    if (mapping.tool == tool) {
      return mapping.request;
    }
  }
  return nullptr;
}

}  // namespace

McpServer::McpServer(RequestSender send, pid_t session_pid)
    : send_(std::move(send)), session_pid_(session_pid) {}

std::optional<std::string> McpServer::handle_line(std::string_view line) {
  if (blank(line)) {
    return std::nullopt;
  }
  if (line.size() > kMcpMaxLineBytes || nests_too_deep(line)) {
    return compact(parse_error());
  }
  auto parsed = parse_json(line);
  if (!parsed) {
    return compact(parse_error());
  }
  if (!parsed->is_array()) {
    auto answer = handle_message(*parsed);
    return answer ? std::optional(compact(*answer)) : std::nullopt;
  }
  if (parsed->empty()) {
    // An empty batch is not a message; JSON-RPC answers it with one error, not an array.
    return compact(invalid_request(nullptr));
  }
  Json answers = Json::array();
  // A batch of 150 gets its first 100 messages handled and one error naming the other 50, so at
  // most 101 answers.
  const std::size_t handled = std::min(parsed->size(), kMcpMaxBatch);
  for (std::size_t i = 0; i < handled; ++i) {
    if (auto answer = handle_message((*parsed)[i])) {
      answers.push_back(std::move(*answer));
    }
  }
  if (parsed->size() > handled) {
    answers.push_back(error_message(
        nullptr, -32600,
        fmt::format("Invalid Request: a batch holds at most {} messages; the other {} were not "
                    "handled",
                    kMcpMaxBatch, parsed->size() - handled)));
  }
  // A batch of notifications alone yields no answers, and then nothing is written rather than an
  // empty array.
  return answers.empty() ? std::nullopt : std::optional(compact(answers));
}

std::optional<Json> McpServer::handle_message(const Json& message) {
  if (!message.is_object()) {
    // Not a message at all; JSON-RPC's answer for that, since there is no id to leave out.
    return invalid_request(nullptr);
  }
  auto id = message.find("id");
  // Only a missing id makes a notification: an id of null is answered. Nothing is run for a
  // notification, not even a `tools/call`.
  if (id == message.end()) {
    return std::nullopt;  // a notification
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    return invalid_request(*id);
  }
  static const Json kNoParams = Json::object();
  auto found_params = message.find("params");
  const Json& params = found_params != message.end() ? *found_params : kNoParams;
  const std::string& name = method->get_ref<const std::string&>();

  if (name == "initialize") {
    auto version = json_string(params, "protocolVersion");
    return result_message(*id, Json{{"protocolVersion", version.value_or(kDefaultProtocolVersion)},
                                    {"capabilities", {{"tools", Json::object()}}},
                                    {"serverInfo", {{"name", "kelo"}, {"version", KELO_VERSION}}},
                                    {"instructions", kInstructions}});
  }
  if (name == "ping") {
    return result_message(*id, Json::object());
  }
  if (name == "tools/list") {
    return result_message(*id, Json{{"tools", mcp_tools()}});
  }
  if (name == "tools/call") {
    // Params that are not an object leave the name empty, which no tool has; `call_tool` can
    // therefore rely on an object when it looks up `arguments`.
    auto tool = params.is_object() ? params.find("name") : params.end();
    std::string tool_name = params.is_object() && tool != params.end() ? name_text(*tool) : "";
    if (tool_name != "setup_prompt" && tool_name != "stay_awake" && tool_name != "release" &&
        plain_request(tool_name) == nullptr) {
      return error_message(*id, -32602, "Unknown tool " + tool_name);
    }
    return result_message(*id, call_tool(tool_name, params));
  }
  return error_message(*id, -32601, "Method not found: " + name);
}

// Expects a name that `handle_message` has admitted: whatever no branch matches is handled as
// `release`, so a new tool accepted there without a branch here would release holds.
Json McpServer::call_tool(const std::string& tool, const Json& params) {
  Json arguments = Json::object();
  if (auto given = params.find("arguments"); given != params.end() && given->is_object()) {
    arguments = *given;
  }
  if (tool == "setup_prompt") {
    return tool_result(std::string(kSetupPrompt), false);
  }

  std::string request;
  Json sent;
  if (const char* plain = plain_request(tool)) {
    request = plain;
    sent = std::move(arguments);
  } else if (tool == "stay_awake") {
    request = "hold";
    sent = std::move(arguments);
    auto reason = json_string(sent, "reason");
    if (!reason || blank(*reason)) {
      sent["reason"] = kDefaultHoldReason;
    }
    // Set after the agent's arguments are taken over, so a `pid` among them is overwritten and the
    // hold belongs to this session.
    sent["pid"] = session_pid_;
  } else if (auto hold_id = json_string(arguments, "id")) {
    // A session may end only its own holds: the app checks the id against this pid.
    request = "release_own";
    sent = Json{{"id", *hold_id}, {"pid", session_pid_}};
  } else {
    // Without an id, the request covers the whole session's pid, as at the end of the session.
    request = "release_pid";
    sent = Json{{"pid", session_pid_}};
  }

  auto reply = send_(request, sent, kToolTimeout);
  if (!reply) {
    return tool_result(reply.error().message, true);
  }
  // Only an explicit `ok` of false counts as a failure; a reply without it, or one that is not an
  // object, is passed on as a success.
  bool failed = reply->is_object() && reply->contains("ok") && (*reply)["ok"] == false;
  return tool_result(json_text(*reply), failed);
}

void McpServer::end_session() {
  auto ignored = send_("release_pid", Json{{"pid", session_pid_}}, kSessionEndTimeout);
  (void)ignored;
}

namespace {

/// One answer and its newline. A write fails only when the agent is gone; the end of its
/// input, which follows, ends the session.
void write_line(int output, std::string line) {
  line.push_back('\n');
  (void)write_all(output, line);
}

}  // namespace

int run_mcp_server(int input, int output, McpServer& server) {
  // An agent that closes its end of the pipe must not kill the server before it has released
  // the session's holds.
  ::signal(SIGPIPE, SIG_IGN);
  std::string line;
  // Set while the current line is past the limit: its bytes are skipped up to the newline, then
  // `finish_line` answers once with a parse error and the next line starts afresh.
  bool overlong = false;
  auto finish_line = [&] {
    std::optional<std::string> answer =
        overlong ? std::optional(compact(parse_error())) : server.handle_line(line);
    if (answer) {
      write_line(output, std::move(*answer));
    }
    line.clear();
    overlong = false;
  };
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(input, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // End of input and a failed read both leave the loop, so the release of the session's holds is
    // requested either way.
    if (got <= 0) {
      break;
    }
    std::string_view chunk(buffer, static_cast<size_t>(got));
    while (!chunk.empty()) {
      auto newline = chunk.find('\n');
      // Without a newline, `npos` takes the whole rest of the chunk, which waits in `line` for the
      // next read.
      std::string_view piece = chunk.substr(0, newline);
      if (!overlong) {
        if (line.size() + piece.size() > kMcpMaxLineBytes) {
          overlong = true;  // the rest of this line is read and dropped
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(piece);
        }
      }
      if (newline == std::string_view::npos) {
        break;
      }
      finish_line();
      chunk.remove_prefix(newline + 1);
    }
  }
  // A last line without a newline is still answered, and before the session ends: a `stay_awake`
  // in it would otherwise make a hold after the release.
  if (!line.empty() || overlong) {
    finish_line();
  }
  server.end_session();
  return 0;
}

}  // namespace kelo
