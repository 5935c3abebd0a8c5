// Whose farmer a shared farm is, and the checks before downloading and
// uploading a copy of it. Pure rules: they read what they are given only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "records/records.h"

namespace tamsell::engine {

// Farmer ID to the name of the member who plays it.
using Claims = std::map<std::string, std::string>;

// The claims of a listing entry (its JSON object); members that aren't text are skipped.
Claims claimsOf(const Json& j);

// The user's farmer in a farm: "set" (id is the farmer), "none" (no farmer of
// their own) or "unknown". hostOwner: the member who claimed the host farmer,
// when that isn't the user.
struct FarmerState {
  std::string word;
  std::string id;
  std::string hostOwner;
};

// True when a is not empty and both are equal, trimmed and ignoring case.
bool samePlayer(std::string_view a, std::string_view b);

FarmerState whoseFarmSaid(const std::string& storedId, bool noFarmer, const std::vector<games::Farmer>& farmers,
                          const Claims& claims, const std::string& user, const std::string& hostId);

// Nothing, or a "no-farmer" refusal.
Status downloadCheck(const FarmerState& st, bool playAsHost, const std::string& farm);

// Nothing, or a "wrong-host" refusal.
Status uploadCheck(const FarmerState& st, const std::string& hostId, bool check, const std::string& hostName,
                   bool playAsHost, const std::string& farm);

}  // namespace tamsell::engine
