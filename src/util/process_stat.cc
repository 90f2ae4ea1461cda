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

std::optional<ProcessStat> parse_process_stat(std::string_view line) {
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessStat stat;
  stat.command = std::string(line.substr(open + 1, close - open - 1));

  // Fields after the command, starting with field 3 (state).
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // fields[0] is field 3; field n is fields[n - 3]. Field 22 is the last one we need.
  if (fields.size() < 20 || fields[0].size() != 1) {
    return std::nullopt;
  }
  stat.state = fields[0][0];
  if (!parse_number(fields[1], stat.parent_pid) || !parse_number(fields[6], stat.flags) ||
      !parse_number(fields[11], stat.user_ticks) || !parse_number(fields[12], stat.system_ticks) ||
      !parse_number(fields[16], stat.nice) || !parse_number(fields[19], stat.start_ticks)) {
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
