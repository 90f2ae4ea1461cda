"""`kelo mcp` over real pipes: JSON-RPC framing, the tools, and the session's holds."""

import json
import subprocess

import pytest

from cli_helpers import Home, Responder, status_reply


@pytest.fixture
def home(tmp_path):
    return Home(tmp_path)


class Session:
    def __init__(self, home):
        self.process = home.popen("mcp", stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)

    def send(self, message):
        line = message if isinstance(message, (bytes, str)) else json.dumps(message)
        if isinstance(line, str):
            line = line.encode()
        self.process.stdin.write(line + b"\n")
        self.process.stdin.flush()

    def call(self, message):
        self.send(message)
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        rest = self.process.stdout.read()
        assert self.process.wait(timeout=10) == 0
        return rest


def request(id, method, params=None):
    message = {"jsonrpc": "2.0", "id": id, "method": method}
    if params is not None:
        message["params"] = params
    return message


def tool_call(id, name, arguments=None):
    params = {"name": name}
    if arguments is not None:
        params["arguments"] = arguments
    return request(id, "tools/call", params)


def test_initialize_echoes_the_clients_protocol_version(home):
    session = Session(home)
    answer = session.call(request(1, "initialize", {"protocolVersion": "2024-11-05"}))
    assert answer["id"] == 1 and answer["result"]["protocolVersion"] == "2024-11-05"
    assert answer["result"]["serverInfo"] == {"name": "kelo", "version": "1.0.0"}
    assert answer["result"]["capabilities"] == {"tools": {}}
    assert answer["result"]["instructions"].startswith("Kelo keeps this laptop awake")
    assert session.call(request(2, "initialize", {}))["result"]["protocolVersion"] == "2025-06-18"
    assert session.call(request(3, "initialize", {"protocolVersion": 5}))["result"]["protocolVersion"] == "2025-06-18"
    assert session.close() == b""


def test_notifications_get_no_answer(home):
    session = Session(home)
    session.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    session.send({"jsonrpc": "2.0", "method": "no/such/method"})
    assert session.call(request("a", "ping")) == {"jsonrpc": "2.0", "id": "a", "result": {}}
    assert session.close() == b""


def test_errors_and_bad_input_keep_the_server_serving(home):
    session = Session(home)
    parse_error = {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}}
    assert session.call("this is not json") == parse_error
    assert session.call("[" * 100000 + "]" * 100000) == parse_error
    assert session.call('{"jsonrpc": "2.0", "id": 1, "method": "ping", "params": "' + "x" * (9 << 20) + '"}') == parse_error
    assert session.call(request(2, "resources/list")) == {
        "jsonrpc": "2.0", "id": 2, "error": {"code": -32601, "message": "Method not found: resources/list"}}
    assert session.call(tool_call(3, "make_coffee")) == {
        "jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "Unknown tool make_coffee"}}
    junk = session.call(json.dumps([1, "x", None, {"id": 4}, {"method": "ping"}]))
    assert [entry["error"]["code"] for entry in junk] == [-32600, -32600, -32600, -32600]
    assert junk[3]["id"] == 4
    assert session.call(request(5, "ping"))["id"] == 5
    assert session.close() == b""


INVALID = {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "Invalid Request"}}


def test_batches_are_bounded(home):
    session = Session(home)
    # An empty batch is one Invalid Request, not silence.
    assert session.call("[]") == INVALID
    # Up to 100 messages are handled; the rest get one error, so one line cannot make the
    # server write without end.
    answers = session.call(json.dumps([request(n, "ping") for n in range(150)]))
    assert answers[:100] == [{"jsonrpc": "2.0", "id": n, "result": {}} for n in range(100)]
    assert answers[100:] == [{"jsonrpc": "2.0", "id": None, "error": {
        "code": -32600,
        "message": "Invalid Request: a batch holds at most 100 messages; the other 50 were not handled"}}]
    session.send("[" + ",".join(["1"] * 200000) + "]")
    line = session.process.stdout.readline()
    assert len(line) < 10000 and len(json.loads(line)) == 101
    # A line over the limit (1 MiB) is refused whole.
    assert session.call("[" + ",".join(["1"] * 1000000) + "]") == {
        "jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}}
    assert session.call(request("after", "ping"))["id"] == "after"
    assert session.close() == b""


def test_a_tool_call_over_the_apps_limit_is_refused_at_once(home):
    with Responder(home, lambda cmd, args: status_reply()) as app:
        session = Session(home)
        result = session.call(tool_call(1, "stay_awake", {"reason": "x" * 70000}))["result"]
        session.close()
    assert result["isError"] is True
    text = result["content"][0]["text"]
    assert text.startswith("the request is too long to send (700")
    assert "Kelo takes requests of up to 64 KiB (65536 bytes)" in text
    assert [cmd for cmd, _ in app.seen] == ["release_pid"], "only the session's end went out"


def test_a_batch_is_answered_on_one_line(home):
    session = Session(home)
    session.send(json.dumps([request(1, "ping"), request(2, "ping")]))
    line = session.process.stdout.readline()
    assert json.loads(line) == [{"jsonrpc": "2.0", "id": 1, "result": {}},
                                {"jsonrpc": "2.0", "id": 2, "result": {}}]
    session.send(json.dumps([{"jsonrpc": "2.0", "method": "notifications/initialized"}]))
    assert session.call(request(3, "ping"))["id"] == 3
    assert session.close() == b""


def test_tools_list(home):
    session = Session(home)
    tools = session.call(request(1, "tools/list"))["result"]["tools"]
    assert [tool["name"] for tool in tools] == [
        "status", "stay_awake", "release", "set_mode", "set_preset", "set_app_rule", "watch_app",
        "energy", "settings", "set_setting", "power", "setup_prompt"]
    required = {tool["name"]: tool["inputSchema"]["required"] for tool in tools}
    assert required["set_mode"] == ["mode"] and required["set_app_rule"] == ["app", "rule"]
    assert required["set_setting"] == ["key", "value"] and required["status"] == []
    for tool in tools:
        assert list(tool) == ["name", "description", "inputSchema"]
        assert tool["inputSchema"]["type"] == "object" and tool["inputSchema"]["additionalProperties"] is False
    by_name = {tool["name"]: tool for tool in tools}
    assert by_name["set_setting"]["inputSchema"]["properties"]["key"]["enum"] == [
        "mode", "preset", "low_power", "battery_floor", "heat_guard", "only_on_power",
        "quiet_minutes", "sleep_when_done", "claude_app", "check_in_minutes", "notify_done",
        "ntfy_topic"]
    assert by_name["set_setting"]["inputSchema"]["properties"]["value"] == {"description": "Number, on/off, or text"}
    # Lengths may be given as an agent would write them: 90, "90m", "2h", "1h30m".
    for name in ("stay_awake", "set_mode"):
        assert by_name[name]["inputSchema"]["properties"]["minutes"]["type"] == ["number", "string"]
    session.close()


def test_tool_calls_become_requests_tied_to_the_session(home):
    def answer(cmd, args):
        if cmd == "preset":
            return {"ok": False, "error": "preset must be max_battery, balanced or full_speed"}
        return status_reply(released=1) if cmd.startswith("release") else status_reply()
    with Responder(home, answer) as app:
        session = Session(home)
        pid = session.process.pid
        calls = [
            tool_call(1, "stay_awake", {"reason": "   ", "minutes": 30}),
            tool_call(2, "stay_awake", {"reason": "Running the test suite"}),
            tool_call(3, "stay_awake"),
            tool_call(4, "release", {"id": 7}),
            tool_call(5, "release", {"id": "00ab12cd"}),
            tool_call(6, "settings", "not an object"),
            tool_call(7, "set_setting", {"key": "quiet_minutes", "value": 10}),
            tool_call(8, "watch_app", {"app": "blender"}),
        ]
        results = [session.call(call)["result"] for call in calls]
        failed = session.call(tool_call(9, "set_preset", {"preset": "fastest"}))["result"]
        prompt = session.call(tool_call(10, "setup_prompt"))["result"]
        seen_before_close = list(app.seen)
        session.close()
        seen = list(app.seen)
    assert seen_before_close == [
        ("hold", {"reason": "Asked by an agent", "minutes": 30, "pid": pid}),
        ("hold", {"reason": "Running the test suite", "pid": pid}),
        ("hold", {"reason": "Asked by an agent", "pid": pid}),
        ("release_pid", {"pid": pid}),
        ("release_own", {"id": "00ab12cd", "pid": pid}),
        ("schema", {}),
        ("set", {"key": "quiet_minutes", "value": 10}),
        ("watch", {"app": "blender"}),
        ("preset", {"preset": "fastest"}),
    ]
    assert seen[len(seen_before_close):] == [("release_pid", {"pid": pid})], "the session's holds end with it"
    assert results[0] == {"content": [{"type": "text", "text": json.dumps(status_reply(), indent=2, ensure_ascii=False)}],
                          "isError": False}
    assert failed["isError"] is True and json.loads(failed["content"][0]["text"])["ok"] is False
    assert prompt["isError"] is False and prompt["content"][0]["text"].startswith("Kelo is installed on this laptop.")


def test_without_the_app_each_call_reports_it(home):
    session = Session(home)
    result = session.call(tool_call(1, "status"))["result"]
    assert result == {"content": [{"type": "text", "text": "Kelo isn't running. Start the Kelo app first (it lives in the system tray)."}],
                      "isError": True}
    session.close()
