// The configuration store: config.json in the data folder, with the version-1
// mirror kept in every written file and repair after an older release.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tamsell::engine {

namespace fs = std::filesystem;

struct GameConfig {
  bool enabled = false;
  std::string savesDir;
  bool launchViaSteam = false;
};

struct SaveState {
  std::string myFarmerId;
  int64_t baseVersion = 0;
  std::string baseHash;
  bool autoUpload = false;
  bool playAsHost = false;
  bool noFarmer = false;
  std::string game;
  std::string localName;
  std::string characterFile;

  bool operator==(const SaveState&) const = default;
};

using SaveMap = std::map<std::string, SaveState>;
using UnreadMap = std::map<std::string, std::vector<std::string>>;

struct Group {
  std::string id;
  std::string memberId;
  std::string serverUrl;
  std::string token;
  bool setUpHere = false;
  std::string joinedAt;
  std::string serverId;
  std::optional<Json> info;  // the group information record as last received
  std::string localName;
  std::string localColor;
  bool muted = false;
  SaveMap saves;
  int64_t feedSeq = 0;
  UnreadMap unreadPosts;
  std::map<std::string, Json> local;
};

struct PendingSetup {
  std::string suffix;
  std::string accountId;
  std::string startedAt;
};

struct Config {
  int configVersion = 0;
  std::string userName;
  bool onboarded = false;
  std::optional<std::map<std::string, GameConfig>> games;
  std::optional<bool> launchAtLogin;
  std::optional<bool> notifications;
  std::string postAs;
  std::string moveDeclinedFor;
  std::vector<std::string> hintsSeen;
  std::map<std::string, std::string> formerHost;
  std::string appearance;
  std::string palette;
  std::optional<bool> gamePalettes;
  std::vector<Group> groups;
  std::string activeGroup;
  std::optional<PendingSetup> pendingSetup;

  // Version-1 keys: empty in memory after loading, filled only in the written copy.
  std::string serverUrl;
  std::string token;
  std::optional<SaveMap> saves;
  int64_t feedSeq = 0;
  std::optional<UnreadMap> unreadPosts;
  std::string savesDir;
  bool launchViaSteam = false;

  // The data folder this configuration belongs to (not written).
  fs::path dir;
  // Set when the settings file is there but couldn't be read (nor its copy):
  // the sentence saying so. save() then refuses, so neither file is written over.
  std::string readOnly;

  // Writes config.v2.json, then config.json, each atomically.
  Status save() const;
  // The bytes save() would write to both files.
  std::string encode() const;

  Group* findGroup(std::string_view id);
  const Group* findGroup(std::string_view id) const;
  // The name this user's posts and changes are sent under.
  std::string poster() const { return postAs.empty() ? userName : postAs; }
  const GameConfig* game(std::string_view id) const;
};

// The data folder: $TAMSELL_HOME, else $MEADOWLINK_HOME, else "Tamsell" in the
// user's configuration folder (relative "Tamsell" if that is unknown).
fs::path appDir();
// The first non-empty of the two overrides, or empty.
std::string homeOverride();
// Renames a "Meadowlink" folder beside the data folder into place, once (only
// while the data folder doesn't exist and no override is set). loadConfig does
// it; a program that creates the folder earlier (its lock file) calls it first.
void migrateAppDir(const fs::path& dir);
fs::path configPath(const fs::path& dir);
fs::path v2CopyPath(const fs::path& dir);

// Loads (and migrates) the configuration of the data folder; never fails.
// With write false nothing on disk is changed: the migration is done in
// memory only (for tools that only look).
Config loadConfig(bool write = true);
Config loadConfigFrom(const fs::path& dir, bool write = true);

// A new membership record: fresh id and memberId, joinedAt now.
Group newGroup(const std::string& serverUrl, const std::string& token);

// Decoding and encoding (exposed for tests and tools).
Config decodeConfig(const Json& j);
Json encodeConfig(const Config& c);

}  // namespace tamsell::engine
