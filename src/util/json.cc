/*
 * Parses JSON text into values, writes them back, and reads single members without throwing on a
 * wrong shape. Files come in through `read_file` and `parse_json`, and go out through `json_text`
 * and `atomic_write`. Plain parsing leaves repeated keys to the library, while refusing them goes
 * through the overload that takes a rule. The typed readers share `json_member`, so a parent that
 * is not an object reads the same as a missing key.
 */
#include "util/json.h"

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "util/files.h"

namespace kelo {

std::optional<Json> parse_json(std::string_view text, DuplicateKeys duplicates) {
  if (duplicates == DuplicateKeys::allow) {
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    return value.is_discarded() ? std::nullopt : std::optional<Json>(std::move(value));
  }
  return parse_json(text,
                    [](std::size_t, std::string_view) { return RepeatedKey::refuse_document; });
}

std::optional<Json> parse_json(std::string_view text, const RepeatedKeyRule& rule) {
  // The parser callback sees every key as it is read; one set of keys per open object tells a
  // repeated key apart from the same key in a sibling object.
  struct OpenObject {
    std::set<std::string, std::less<>> keys;
    bool dropped = false;
  };
  // Innermost object last. Arrays add no entry, so in {"a":[{"b":1,"b":2}]} the second "b" reaches
  // the rule with depth 1.
  std::vector<OpenObject> open;
  bool refused = false;
  Json::parser_callback_t watch_keys = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && !open.back().keys.insert(parsed.get<std::string>()).second) {
          switch (rule(open.size() - 1, parsed.get_ref<const std::string&>())) {
            case RepeatedKey::keep:
              break;
            case RepeatedKey::drop_object:
              // Stays set until the object closes, even if the rule answers `keep` for a later
              // repeat.
              open.back().dropped = true;
              break;
            case RepeatedKey::refuse_document:
              // Parsing still runs on to the end, so the rule can be asked again; the flag is
              // checked afterwards.
              refused = true;
              break;
          }
        }
        break;
      case Json::parse_event_t::object_end: {
        // Read before the pop, which destroys the record. Returning false for `object_end` makes
        // the parser discard the finished object.
        const bool dropped = !open.empty() && open.back().dropped;
        if (!open.empty()) {
          open.pop_back();
        }
        return !dropped;
      }
      default:
        break;
    }
    return true;
  };
  Json value = Json::parse(text, watch_keys, /*allow_exceptions=*/false);
  // Malformed text gives a discarded value, and so does dropping the outermost object.
  if (value.is_discarded() || refused) {
    return std::nullopt;
  }
  return value;
}

std::optional<Json> read_json_file(const std::filesystem::path& path, DuplicateKeys duplicates) {
  auto text = read_file(path);
  if (!text) {
    return std::nullopt;
  }
  return parse_json(*text, duplicates);
}

std::string json_text(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

[[nodiscard]] Result<void> write_json_file(const std::filesystem::path& path, const Json& value) {
  return atomic_write(path, json_text(value));
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto found = object.find(key);
  // Points into `object`, so it must not be used after that object is changed or destroyed.
  return found == object.end() ? nullptr : &*found;
}

std::optional<bool> json_bool(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr || !value->is_boolean()) {
    return std::nullopt;
  }
  return value->get<bool>();
}

std::optional<std::string> json_string(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::optional<double> json_number(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr || !value->is_number()) {
    return std::nullopt;
  }
  double number = value->get<double>();
  // A value built in code can hold NaN or infinity.
  if (!std::isfinite(number)) {
    return std::nullopt;
  }
  return number;
}

std::optional<std::uint64_t> json_unsigned(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr) {
    return std::nullopt;
  }
  // Tested first because `is_number_integer` is also true for unsigned values, and
  // 9223372036854775808 would not fit the signed read below. A number stored as floating point,
  // even 5.0, matches neither branch and is absent.
  if (value->is_number_unsigned()) {
    return value->get<std::uint64_t>();
  }
  if (value->is_number_integer()) {
    auto signed_value = value->get<std::int64_t>();
    if (signed_value < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

}  // namespace kelo
