// JSON helpers on top of nlohmann-json: records are written with ordered keys,
// "omitted when empty" members, and never throw across an interface.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tamsell {

using Json = nlohmann::ordered_json;  // records: keys in the order written
using JsonAny = nlohmann::json;        // free-form values: keys sorted

// How deeply any JSON read from outside (a file, a server, the windows) may
// nest. Every record here is a few levels deep; 64 is ample.
inline constexpr int kMaxJsonDepth = 64;

// Refuses text whose arrays and objects nest deeper than limit, before
// anything is built from it.
Status checkJsonDepth(std::string_view text, int limit = kMaxJsonDepth);

// Parses text (refusing nesting deeper than kMaxJsonDepth); an error sentence
// names what went wrong.
Result<Json> parseJson(std::string_view text);

// Serialises without throwing: invalid UTF-8 is replaced, not fatal.
// indent < 0 gives the compact form.
std::string dumpJson(const Json& j, int indent = -1);

// Whether a value counts as empty for "omitted when empty".
template <typename T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return false;
  }
}

// Sets key only when the value is not empty.
template <typename T>
void putOmit(Json& j, const char* key, const T& v) {
  if (!isEmptyValue(v)) j[key] = v;
}

// Typed readers that tolerate missing keys and wrong types (the default is kept).
template <typename T>
void getTo(const Json& j, const char* key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->template get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

template <typename T>
T getOr(const Json& j, const char* key, T fallback) {
  getTo(j, key, fallback);
  return fallback;
}

// ---- tolerant decoding by a table of members ---------------------------------
//
// A record is read by one call naming, for each member, its key and (where it
// isn't a plain typed value) how to read it:
//
//   readFields(j, v, field("version", &VersionInfo::version),
//                    field("farmers", &VersionInfo::farmers, listOf<Farmer, farmerFromJson>));
//
// A missing key, a null, or a value of another type keeps the member's default;
// unknown keys are ignored.

// A member read as its own type.
template <typename R, typename T>
struct Field {
  const char* key;
  T R::*member;
};

// A member read by a function of its own.
template <typename R, typename T>
struct ReadField {
  const char* key;
  T R::*member;
  void (*read)(const Json& value, T& out);
};

template <typename R, typename T>
constexpr Field<R, T> field(const char* key, T R::*member) {
  return {key, member};
}

template <typename R, typename T>
constexpr ReadField<R, T> field(const char* key, T R::*member, void (*read)(const Json&, T&)) {
  return {key, member, read};
}

template <typename R, typename T>
void readField(const Json& j, R& r, const Field<R, T>& f) {
  getTo(j, f.key, r.*f.member);
}

template <typename R, typename T>
void readField(const Json& j, R& r, const ReadField<R, T>& f) {
  auto it = j.find(f.key);
  if (it != j.end() && !it->is_null()) f.read(*it, r.*f.member);
}

template <typename R, typename... F>
void readFields(const Json& j, R& r, const F&... fields) {
  if (!j.is_object()) return;
  (readField(j, r, fields), ...);
}

// Readers for the members that aren't one typed value.
// A list of records, each read by `from` (elements of other kinds are skipped
// when `from` is given objects only).
template <typename T, T (*from)(const Json&)>
void listOf(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return;
  for (const auto& x : v) out.push_back(from(x));
}
// Text when the value is a string; nothing otherwise.
void textOrNothing(const Json& v, std::optional<std::string>& out);
// The value itself when it is an object.
void objectAsIs(const Json& v, Json& out);

// A list written as null when absent and as an array otherwise.
template <typename T, typename F>
Json listOrNull(const std::optional<std::vector<T>>& v, F&& each) {
  if (!v) return nullptr;
  Json a = Json::array();
  for (const auto& x : *v) a.push_back(each(x));
  return a;
}

}  // namespace tamsell
