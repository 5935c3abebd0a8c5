// The state view: one snapshot of everything the user interface shows, built
// by Engine::View and sent whole to the front end after every change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "records/records.h"
#include "group/cloud.h"
#include "group/feed.h"

namespace tamsell::engine {

struct GameView {
  std::string id, name, noun, dirLabel, saveHint;
  bool enabled = false;
  std::string savesDir;
  bool launchViaSteam = false;
  bool savesDirFound = false;
  std::string savesDirProblem;  // "", "missing", "file" or "unwritable" (see folderProblem)
  bool steam = false;
  bool running = false;
  std::string gameVersion;
  bool gameVersionExact = false;
};
Json toJson(const GameView& g);

struct GroupView {
  std::string id;
  std::string name, color, emoji;
  bool named = false;
  bool muted = false;
  std::string serverUrl;
  bool setUpHere = false;
  std::string live;
  bool feedAvailable = false;
  bool serverOutdated = false;
  bool cloudLoaded = false;
  std::string cloudError;
  bool serverGames = false;
  bool discordAvailable = false;
  bool groupInfoAvailable = false;
  bool serverBehind = false;
  Json settings = Json::object();
  std::map<std::string, Json> local;
  int unreadTotal = 0;
  std::string attention;  // "conflict", "new", "busy" or empty
};
Json toJson(const GroupView& g);

struct SaveView {
  std::string id;
  std::string groupId;
  std::vector<std::string> alsoIn;
  std::string boundTo;
  std::string farmName;
  bool hasLocal = false;
  std::optional<games::SaveInfo> local;
  std::string localError;
  std::optional<group::CloudSave> cloud;
  bool tracked = false;
  bool autoUpload = false;
  std::string myFarmerId;
  std::vector<games::Farmer> farmers;
  Json claims = Json::object();
  std::string status;
  std::string busy;
  bool pending = false;
  bool queued = false;
  std::optional<Progress> transfer;  // an upload or download under way
  int unread = 0;
  std::vector<group::Post> nextUp;
  std::string myFarmer;  // "set", "none" or "unknown"
  bool farmerConfirmed = false;
  bool noFarmer = false;
  std::string hostOwner;
  bool playAsHost = false;
  std::string game;
  std::string noun;
  bool characters = false;
  std::string label;
  std::string localPath;
  std::vector<std::string> copies;
  bool steamCloudCopy = false;
  std::optional<games::VersionCheck> version;
  bool linksCharacter = false;
  std::optional<Json> character;
  std::vector<Json> players;
};
Json toJson(const SaveView& s);

struct View {
  bool onboarded = false;
  bool configured = false;
  std::string userName;
  std::string savesDir;
  bool savesDirFound = false;
  bool launchViaSteam = false;
  bool launchAtLogin = false;
  bool gameRunning = false;
  std::vector<GameView> games;
  bool offlineQueued = false;
  bool notifications = true;
  std::string version;  // filled by the UI service
  bool updateAvailable = false;
  std::string postAs;
  int unreadTotal = 0;
  std::vector<GroupView> groups;
  std::string activeGroup;
  std::vector<SaveView> saves;
  std::vector<games::SteamCloudWorld> steamCloud;
  std::vector<Activity> activity;
};
Json toJson(const View& v);

// The extras of one world that only some games have.
struct GameExtras {
  std::optional<games::VersionCheck> version;
  bool linksCharacter = false;
  std::optional<Json> character;
  std::vector<Json> players;
  std::vector<std::string> copies;
  bool steamCloudCopy = false;
};

// The path shown and opened for a local world: empty with no files; the saves
// folder when the files lie in different folders; the file itself when it is
// the only one and lies directly in the saves folder; else the files' folder.
std::string localPath(const fs::path& savesDir, const std::vector<games::WorldFile>& files);

}  // namespace tamsell::engine
