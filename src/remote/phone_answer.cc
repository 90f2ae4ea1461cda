#include "remote/phone_answer.h"

#include <cstddef>
#include <utility>

namespace kelo {
namespace {

constexpr std::size_t kPhoneAnswerBytes = 2800;
constexpr std::size_t kPhoneAnswerAgents = 4;

bool too_long(const Json& answer) {
  // Names read from processes need not be UTF-8; the phone thread writes them replaced too.
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace).size() > kPhoneAnswerBytes;
}

/// Keeps the answer inside one relay message: first the watch list keeps only the apps that are
/// on, then the agents are cut to the first few and the holds (with their ids) go, and last the
/// other programs' locks go.
void trim_phone_answer(Json& answer) {
  if (!too_long(answer)) {
    return;
  }
  Json& panel = answer["panel"];
  if (const auto watch = panel.find("watch"); watch != panel.end() && watch->is_array()) {
    Json on = Json::array();
    for (const Json& app : *watch) {
      if (json_bool(app, "on").value_or(false)) {
        on.push_back(app);
      }
    }
    *watch = std::move(on);
  }
  if (!too_long(answer)) {
    return;
  }
  if (const auto agents = panel.find("agents");
      agents != panel.end() && agents->is_array() && agents->size() > kPhoneAnswerAgents) {
    Json first = Json::array();
    for (std::size_t i = 0; i < kPhoneAnswerAgents; ++i) {
      first.push_back((*agents)[i]);
    }
    *agents = std::move(first);
  }
  panel.erase("holds");
  panel.erase("holdEntries");
  if (too_long(answer)) {
    panel.erase("otherInhibitors");
  }
}

}  // namespace

Json phone_schema(const Json& reply) {
  Json settings = Json::array();
  if (const auto rows = reply.find("settings"); rows != reply.end() && rows->is_array()) {
    for (const Json& row : *rows) {
      Json cut = Json::object();
      for (const char* key : {"key", "type", "allowed", "category", "value"}) {
        if (const auto field = row.find(key); field != row.end()) {
          cut[key] = *field;
        }
      }
      settings.push_back(std::move(cut));
    }
  }
  return Json{{"ok", json_bool(reply, "ok").value_or(true)}, {"settings", std::move(settings)}};
}

Json phone_answer(const Json& reply, Json panel) {
  Json answer = Json::object();
  for (const char* key : {"ok", "error", "next"}) {
    if (const auto field = reply.find(key); field != reply.end()) {
      answer[key] = *field;
    }
  }
  answer["panel"] = std::move(panel);
  trim_phone_answer(answer);
  return answer;
}

}  // namespace kelo
