// One line of JSON-RPC from an MCP client on kelo's standard input.

#include "fuzz_support.h"
#include "mcp/mcp_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The app's side answers every command as a running app with nothing to report would.
  kelo::McpServer server(
      [](std::string_view, const kelo::Json&, std::chrono::seconds) -> kelo::Result<kelo::Json> {
        return kelo::Json{{"ok", true}};
      },
      4242);
  (void)server.handle_line(kelo::fuzz::input_text(data, size));
  return 0;
}
