#include "base/json.h"

namespace tamsell {

Status checkJsonDepth(std::string_view text, int limit) {
  // Brackets inside strings don't count; an escape hides the next character.
  int depth = 0;
  bool inString = false, escaped = false;
  for (char ch : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') inString = false;
      continue;
    }
    if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > limit) return failf("invalid JSON: nested deeper than {} levels", limit);
    } else if (ch == ']' || ch == '}') {
      if (depth > 0) depth--;
    }
  }
  return ok();
}

Result<Json> parseJson(std::string_view text) {
  // Every record read here comes from a file or a peer: a deep enough nesting
  // would exhaust the stack of whatever walks the value later.
  if (auto st = checkJsonDepth(text, kMaxJsonDepth); !st) return fail(st.error());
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
