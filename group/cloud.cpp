#include "group/cloud.h"

namespace tamsell::group {

namespace {
std::optional<std::string> optString(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

VersionInfo versionInfoFromJson(const Json& j) {
  VersionInfo v;
  getTo(j, "version", v.version);
  getTo(j, "uploadedBy", v.uploadedBy);
  getTo(j, "uploadedAt", v.uploadedAt);
  getTo(j, "size", v.size);
  getTo(j, "hash", v.hash);
  getTo(j, "hostId", v.hostId);
  getTo(j, "hostName", v.hostName);
  if (j.is_object() && j.contains("farmers") && j["farmers"].is_array()) {
    for (const auto& f : j["farmers"]) v.farmers.push_back(games::farmerFromJson(f));
  }
  getTo(j, "year", v.year);
  getTo(j, "season", v.season);
  getTo(j, "day", v.day);
  getTo(j, "label", v.label);
  getTo(j, "saveVersion", v.saveVersion);
  getTo(j, "forced", v.forced);
  return v;
}

CloudSave cloudSaveFromJson(const Json& j) {
  CloudSave s;
  getTo(j, "id", s.id);
  getTo(j, "farmName", s.farmName);
  getTo(j, "latestVersion", s.latestVersion);
  if (j.is_object() && j.contains("latest") && j["latest"].is_object()) s.latest = versionInfoFromJson(j["latest"]);
  s.lastDownloadBy = optString(j, "lastDownloadBy");
  s.lastDownloadAt = optString(j, "lastDownloadAt");
  if (j.is_object() && j.contains("claims") && j["claims"].is_object()) s.claims = j["claims"];
  getTo(j, "game", s.game);
  if (s.game.empty()) s.game = "stardew";
  s.uid = optString(j, "uid");
  s.sharedBy = optString(j, "sharedBy");
  s.sharedAt = optString(j, "sharedAt");
  return s;
}

Json toJson(const VersionInfo& v) {
  Json farmers = Json::array();
  for (const auto& f : v.farmers) farmers.push_back(games::toJson(f));
  Json j{{"version", v.version},   {"uploadedBy", v.uploadedBy}, {"uploadedAt", v.uploadedAt},
         {"size", v.size},         {"hash", v.hash},             {"hostId", v.hostId},
         {"hostName", v.hostName}, {"farmers", farmers},         {"year", v.year},
         {"season", v.season},     {"day", v.day},               {"label", v.label}};
  if (v.saveVersion > 0) j["saveVersion"] = v.saveVersion;
  if (v.forced) j["forced"] = true;
  return j;
}

Json toJson(const CloudSave& s) {
  auto orNull = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"id", s.id},
              {"farmName", s.farmName},
              {"latestVersion", s.latestVersion},
              {"latest", s.latest ? toJson(*s.latest) : Json(nullptr)},
              {"lastDownloadBy", orNull(s.lastDownloadBy)},
              {"lastDownloadAt", orNull(s.lastDownloadAt)},
              {"claims", s.claims.is_object() ? s.claims : Json::object()},
              {"game", s.game.empty() ? std::string("stardew") : s.game},
              {"uid", orNull(s.uid)},
              {"sharedBy", orNull(s.sharedBy)},
              {"sharedAt", orNull(s.sharedAt)}};
}

}  // namespace tamsell::group
