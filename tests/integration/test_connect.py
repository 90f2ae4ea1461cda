"""`kelo connect` and `kelo mcp-setup`: agents' files edited safely, backups, exact messages."""

import json
import os
import shutil
import subprocess
import tomllib

import pytest

from cli_helpers import KELO, Home


@pytest.fixture
def home(tmp_path):
    return Home(tmp_path)


def test_mcp_setup_prints_the_commands_with_this_executable(home):
    exe = os.path.realpath(KELO)
    result = home.kelo("mcp-setup")
    assert result.returncode == 0
    assert result.stdout == (
        f'Claude Code:  claude mcp add kelo -- "{exe}" mcp\n'
        f'Codex:        codex mcp add kelo -- "{exe}" mcp\n'
        f'Gemini CLI:   gemini mcp add kelo "{exe}" mcp\n'
        "\n"
        f'Any other MCP client: command "{exe}", argument "mcp" (stdio).\n'
    )


def test_connect_claude_twice_leaves_one_entry(home):
    path = home.root / ".claude.json"
    original = {"numStartups": 3, "mcpServers": {"other": {"command": "x"}, "kelo": {"command": "/old/kelo"}}, "projects": {}}
    path.write_text(json.dumps(original))
    path.chmod(0o600)
    for _ in range(2):
        result = home.kelo("connect", "claude")
        assert (result.returncode, result.stdout) == (0, "Added to Claude Code for all projects. New sessions can use Kelo.\n")
    config = json.loads(path.read_text())
    assert list(config) == ["numStartups", "mcpServers", "projects"]
    assert config["mcpServers"] == {
        "other": {"command": "x"},
        "kelo": {"type": "stdio", "command": os.path.realpath(KELO), "args": ["mcp"]}}
    assert path.read_text() == json.dumps(config, indent=2, ensure_ascii=False)
    backup = home.root / ".claude.json.kelo-backup"
    assert json.loads(backup.read_text())["mcpServers"]["kelo"]["type"] == "stdio"
    assert path.stat().st_mode & 0o777 == 0o600 and backup.stat().st_mode & 0o777 == 0o600


def test_claude_code_also_spelled_claude_code_replaces_a_non_object_mcpservers(home):
    path = home.root / ".claude.json"
    path.write_text('{"mcpServers": []}')
    assert home.kelo("connect", "claude-code").returncode == 0
    assert list(json.loads(path.read_text())["mcpServers"]) == ["kelo"]


@pytest.mark.parametrize("content,why", [
    ("[1, 2]", "isn't a JSON object"),
    ('"text"', "isn't a JSON object"),
    ("{not json", "isn't valid JSON"),
    ("", "isn't valid JSON"),
])
def test_a_claude_file_that_is_not_a_json_object_is_left_alone(home, content, why):
    path = home.root / ".claude.json"
    path.write_text(content)
    result = home.kelo("connect", "claude")
    assert result.returncode == 2
    assert result.stderr == f"kelo: {path} {why}, so I left it alone\n"
    assert path.read_text() == content
    assert not (home.root / ".claude.json.kelo-backup").exists()


def test_connect_claude_without_its_file_fails_with_the_system_error(home):
    result = home.kelo("connect", "claude")
    assert (result.returncode, result.stderr) == (2, f"kelo: {home.root / '.claude.json'}: No such file or directory\n")


def test_connect_codex_twice_adds_the_table_once(home):
    codex = home.root / ".codex"
    codex.mkdir()
    (codex / "config.toml").write_text('model = "o3"')
    first = home.kelo("connect", "codex")
    second = home.kelo("connect", "codex")
    assert first.stdout == "Added to Codex. New sessions can use Kelo.\n"
    assert second.stdout == "Codex already has Kelo.\n"
    text = (codex / "config.toml").read_text()
    assert text.count("[mcp_servers.kelo]") == 1
    assert text == f'model = "o3"\n\n[mcp_servers.kelo]\ncommand = "{os.path.realpath(KELO)}"\nargs = ["mcp"]\n'
    assert (codex / "config.toml.kelo-backup").read_text() == 'model = "o3"'


def test_a_strange_executable_path_cannot_break_the_toml(home, tmp_path):
    folder = tmp_path / 'we"ird\\dir\n[mcp_servers.evil]\ncommand = "x'
    folder.mkdir()
    exe = folder / "kelo"
    shutil.copy(KELO, exe)
    (home.root / ".codex").mkdir()
    result = subprocess.run([str(exe), "connect", "codex"], env=home.env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    config = tomllib.loads((home.root / ".codex" / "config.toml").read_text())
    assert config == {"mcp_servers": {"kelo": {"command": str(exe), "args": ["mcp"]}}}


def test_connect_all_finds_the_agents_set_up_here(home):
    result = home.kelo("connect")
    assert (result.returncode, result.stdout) == (0, "No agent found here. Use: kelo connect claude | codex\n")
    (home.root / ".claude.json").write_text("{}")
    (home.root / ".codex").mkdir()
    result = home.kelo("connect")
    assert result.stdout == ("Added to Claude Code for all projects. New sessions can use Kelo.\n"
                             "Added to Codex. New sessions can use Kelo.\n")
    assert home.kelo("connect", "all").stdout.endswith("Codex already has Kelo.\n")


def test_prompt_prints_the_setup_prompt(home):
    result = home.kelo("prompt")
    assert result.returncode == 0
    assert result.stdout.startswith("Kelo is installed on this laptop.")
    assert result.stdout.endswith("Never turn off the heat guard or lower the battery limit; Kelo won't let you, and that's on purpose.\n")
    assert "\n\n1. Call settings and power" in result.stdout
