/*
 * Turns the JSON a group server sends about its worlds into structs, and back into JSON. Both
 * readers hand a table of keys and members to readFields, and the world reader reaches the version
 * reader through latestOf, so a nested version is read just like one on its own. The writers name
 * the same keys by hand, so a new field has to be added on both sides to survive the round trip.
 */
#include "group/cloud.h"

namespace tamsell::group {

VersionInfo versionInfoFromJson(const Json& j) {
  using V = VersionInfo;
  VersionInfo v;
  readFields(j, v, field("version", &V::version), field("uploadedBy", &V::uploadedBy),
             field("uploadedAt", &V::uploadedAt), field("size", &V::size), field("hash", &V::hash),
             field("hostId", &V::hostId), field("hostName", &V::hostName),
             field("farmers", &V::farmers, listOf<games::Farmer, games::farmerFromJson>), field("year", &V::year),
             field("season", &V::season), field("day", &V::day), field("label", &V::label),
             field("saveVersion", &V::saveVersion), field("forced", &V::forced),
             field("restoredFrom", &V::restoredFrom));
  return v;
}

namespace {
// Leaves `out` untouched unless the value is an object, so a null "latest" gives a world without a
// newest version, not one filled with defaults.
void latestOf(const Json& v, std::optional<VersionInfo>& out) {
  if (v.is_object()) out = versionInfoFromJson(v);
}
}  // namespace

CloudSave cloudSaveFromJson(const Json& j) {
  using C = CloudSave;
  CloudSave s;
  readFields(j, s, field("id", &C::id), field("farmName", &C::farmName), field("latestVersion", &C::latestVersion),
             field("latest", &C::latest, latestOf), field("lastDownloadBy", &C::lastDownloadBy, textOrNothing),
             field("lastDownloadAt", &C::lastDownloadAt, textOrNothing), field("claims", &C::claims, objectAsIs),
             field("game", &C::game), field("uid", &C::uid, textOrNothing),
             field("sharedBy", &C::sharedBy, textOrNothing), field("sharedAt", &C::sharedAt, textOrNothing));
  // Runs after the read, so it also covers an answer that names no game.
  s.game = games::gameOrDefault(s.game);
  return s;
}

Json toJson(const VersionInfo& v) {
  Json farmers = Json::array();
  for (const auto& f : v.farmers) farmers.push_back(games::toJson(f));
  Json j{{"version", v.version},   {"uploadedBy", v.uploadedBy}, {"uploadedAt", v.uploadedAt},
         {"size", v.size},         {"hash", v.hash},             {"hostId", v.hostId},
         {"hostName", v.hostName}, {"farmers", farmers},         {"year", v.year},
         {"season", v.season},     {"day", v.day},               {"label", v.label}};
  // Zero is the default and means no key: with saveVersion 0 and restoredFrom 7, only restoredFrom
  // is written.
  if (v.saveVersion > 0) j["saveVersion"] = v.saveVersion;
  if (v.forced) j["forced"] = true;
  if (v.restoredFrom > 0) j["restoredFrom"] = v.restoredFrom;
  return j;
}

Json toJson(const CloudSave& s) {
  // Keeps absent and empty apart: nullopt becomes null, an empty string stays an empty string.
  auto orNull = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"id", s.id},
              {"farmName", s.farmName},
              {"latestVersion", s.latestVersion},
              {"latest", s.latest ? toJson(*s.latest) : Json(nullptr)},
              {"lastDownloadBy", orNull(s.lastDownloadBy)},
              {"lastDownloadAt", orNull(s.lastDownloadAt)},
              {"claims", s.claims.is_object() ? s.claims : Json::object()},
              {"game", games::gameOrDefault(s.game)},
              {"uid", orNull(s.uid)},
              {"sharedBy", orNull(s.sharedBy)},
              {"sharedAt", orNull(s.sharedAt)}};
}

}  // namespace tamsell::group
