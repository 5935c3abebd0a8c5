/*
 * Works out which farmer of a shared farm is the user's, then turns that answer into a go-ahead or
 * a refusal for a download or an upload. The claims of a listing entry feed whoseFarmSaid, and the
 * FarmerState it returns is what downloadCheck and uploadCheck judge. Nothing is kept between
 * calls, so a FarmerState is only as fresh as the claims and farmers it was made from.
 */
#include "engine/farmer.h"

#include "base/text.h"

#include <algorithm>
#include <cctype>

namespace tamsell::engine {

namespace {


}  // namespace

Claims claimsOf(const Json& j) {
  Claims out;
  if (!j.is_object()) return out;
  for (const auto& [farmer, member] : j.items()) {
    if (member.is_string()) out[farmer] = member.get<std::string>();
  }
  return out;
}

bool samePlayer(std::string_view a, std::string_view b) {
  if (a.empty()) return false;
  a = trimSpace(a);
  b = trimSpace(b);
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is defined only for unsigned char values and EOF, and a plain char may be negative
    // for non-ASCII bytes, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

FarmerState whoseFarmSaid(const std::string& storedId, bool noFarmer, const std::vector<games::Farmer>& farmers,
                          const Claims& claims, const std::string& user, const std::string& hostId) {
  auto claimOf = [&](const std::string& id) -> std::string {
    auto it = claims.find(id);
    return it == claims.end() ? "" : it->second;
  };
  FarmerState st;
  // With no farmers listed there is nothing to check the stored ID against, so it is believed;
  // otherwise it must still be in the list.
  bool known = !storedId.empty() && (farmers.empty() || std::any_of(farmers.begin(), farmers.end(), [&](const auto& f) {
                                       return f.ID == storedId;
                                     }));
  if (known) {
    st = {"set", storedId, ""};
  } else if (auto mine = std::find_if(farmers.begin(), farmers.end(),
                                      [&](const auto& f) { return samePlayer(claimOf(f.ID), user); });
             mine != farmers.end()) {
    st = {"set", mine->ID, ""};
  } else if (noFarmer) {
    st.word = "none";
  } else if (!farmers.empty() &&
             std::all_of(farmers.begin(), farmers.end(), [&](const auto& f) { return !claimOf(f.ID).empty(); })) {
    // With farmers F1 and F2 claimed by Ann and Ben, a third user has none; if F2 is unclaimed it
    // could be theirs, so the word is "unknown".
    st.word = "none";
  } else {
    st.word = "unknown";
  }
  if (!hostId.empty()) {
    std::string owner = claimOf(hostId);
    if (!owner.empty() && !samePlayer(owner, user)) st.hostOwner = owner;
  }
  return st;
}

Status downloadCheck(const FarmerState& st, bool playAsHost, const std::string& farm) {
  if (st.word == "set" || playAsHost) return ok();
  if (st.word == "none") {
    return fail(codedError(wire::Code::NoFarmer,
                           "You don't have a character on {} yet. Join a co-op game hosted by a friend to make one, "
                           "or choose to play as the host.",
                           farm));
  }
  return fail(codedError(wire::Code::NoFarmer, "Pick your character on {} first, so you play as yourself.", farm));
}

Status uploadCheck(const FarmerState& st, const std::string& hostId, bool check, const std::string& hostName,
                   bool playAsHost, const std::string& farm) {
  // With the check on, a user whose farmer is F2 is refused when the copy's host is F1, and passes
  // when it is F2.
  if (!check || playAsHost || (st.word == "set" && st.id == hostId)) return ok();
  std::string who = !st.hostOwner.empty() ? st.hostOwner + "'s character"
                    : !hostName.empty()   ? hostName
                                          : "someone else's character";
  return fail(codedError(wire::Code::WrongHost,
                         "This copy of {} was played as {}, so it wasn't saved for the group. Download the group's "
                         "copy to play as yourself, or keep this one.",
                         farm, who));
}

}  // namespace tamsell::engine
