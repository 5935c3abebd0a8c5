#include "base/json.h"

namespace tamsell {

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return failf("invalid JSON: {}", e.what());
  }
}

std::string dumpJson(const Json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

void textOrNothing(const Json& v, std::optional<std::string>& out) {
  if (v.is_string()) out = v.get<std::string>();
}

void objectAsIs(const Json& v, Json& out) {
  if (v.is_object()) out = v;
}

}  // namespace tamsell
