#include "util/process_stat.h"

#include <charconv>
#include <string>

#include "util/files.h"

namespace kelo {

namespace {

template <typename Number>
bool parse_number(std::string_view text, Number& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view line, StatFields fields) {
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  const bool all = fields == StatFields::all;
  const int last_field = all ? 52 : 9;
  ProcessStat stat;
  if (all) {
    stat.command = std::string(line.substr(open + 1, close - open - 1));
  }

  // Walks the fields after the command, starting with field 3 (state), without collecting
  // them: the scan reads every process's line every few seconds.
  // Plain character loops: the string searches for a set of separators cost a call per
  // character.
  const auto separator = [](char c) { return c == ' ' || c == '\n'; };
  bool valid = true;
  int field = 2;
  const char* at = line.data() + close + 1;
  const char* const end = line.data() + line.size();
  while (valid && field < last_field) {
    while (at != end && separator(*at)) {
      ++at;
    }
    if (at == end) {
      break;
    }
    const char* const start = at;
    while (at != end && !separator(*at)) {
      ++at;
    }
    const std::string_view text(start, static_cast<std::size_t>(at - start));
    switch (++field) {
      case 3:
        valid = text.size() == 1;
        stat.state = text[0];
        break;
      case 4:
        valid = parse_number(text, stat.parent_pid);
        break;
      case 9:
        valid = parse_number(text, stat.flags);
        break;
      case 14:
        valid = parse_number(text, stat.user_ticks);
        break;
      case 15:
        valid = parse_number(text, stat.system_ticks);
        break;
      case 19:
        valid = parse_number(text, stat.nice);
        break;
      case 22:
        valid = parse_number(text, stat.start_ticks);
        break;
      case 26:
      case 27:
      case 28:
      case 45:
      case 46:
      case 47:
      case 48:
      case 49:
      case 50:
      case 51: {
        // Read only to notice an exec: a field that isn't a number counts as zero.
        const auto slot = static_cast<std::size_t>(field < 45 ? field - 26 : field - 42);
        if (!parse_number(text, stat.exec_layout[slot])) {
          stat.exec_layout[slot] = 0;
        }
        break;
      }
      default:
        break;
    }
  }
  // Field 22 is the last one every line must have.
  if (!valid || field < (all ? 22 : last_field)) {
    return std::nullopt;
  }
  return stat;
}

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) {
    return std::nullopt;
  }
  return parse_process_stat(*text);
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  auto stat = read_process_stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') {
    return std::nullopt;
  }
  return stat->start_ticks;
}

}  // namespace kelo
