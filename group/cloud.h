// What a group server reports about its worlds: the save summary of a listing,
// an upload, a checkout or a claim, and its newest version entry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "records/records.h"

namespace tamsell::group {

struct VersionInfo {
  int64_t version = 0;
  std::string uploadedBy;
  std::string uploadedAt;
  int64_t size = 0;
  std::string hash;
  std::string hostId;
  std::string hostName;
  std::vector<games::Farmer> farmers;
  int year = 0;
  std::string season;
  int day = 0;
  std::string label;
  int saveVersion = 0;
  bool forced = false;
  int64_t restoredFrom = 0;  // set on a version that put an older one back for everyone
};

struct CloudSave {
  std::string id;
  std::string farmName;
  int64_t latestVersion = 0;
  std::optional<VersionInfo> latest;
  std::optional<std::string> lastDownloadBy;
  std::optional<std::string> lastDownloadAt;
  Json claims = Json::object();  // farmer ID to the member name that plays it
  std::string game;              // "stardew" when the server has none
  std::optional<std::string> uid;
  std::optional<std::string> sharedBy;
  std::optional<std::string> sharedAt;
};

VersionInfo versionInfoFromJson(const Json& j);
CloudSave cloudSaveFromJson(const Json& j);

// The wire form again (the state view sends listing entries on to the front
// end): saveVersion only when positive, forced only when set, the optional
// texts as null when absent.
Json toJson(const VersionInfo& v);
Json toJson(const CloudSave& s);

}  // namespace tamsell::group
