// Joining groups, invites, and the feed with its unread bookkeeping.
#include <algorithm>

#include "base/log.h"
#include "engine/groupconn.h"
#include "engine/setup.h"
#include "group/invite.h"
#include "shell/app.h"
#include "shell/names.h"

namespace tamsell::shell {

// ---- joining ------------------------------------------------------------------------------------

// The server an invite leads to, asked who it is with the invite's token.
Result<App::InviteServer> App::inviteServer(const std::string& inviteText) {
  auto invite = group::parseInvite(inviteText, directoryBase);
  if (!invite) return fail(invite.error());
  // The group's record starts out absent and stays so unless the server offers one below; callers
  // must cope with an invite server that has no info.
  InviteServer out{invite->serverUrl, invite->token, std::nullopt};
  while (!out.url.empty() && out.url.back() == '/') out.url.pop_back();
  // The trailing slashes are gone by now, so the same server written with and without them gives
  // one address, both for these requests and for the callers' comparisons.
  group::API api(out.url, out.token);
  api.timeLimit = std::chrono::seconds(300);
  auto hello = api.helloInfo();
  if (!hello) {
    // A server that won't hear this address for now says so itself, and for how long.
    if (hello.error().status == 429) return fail(hello.error());
    // The first error's text takes the place of the braces, so the user sees the cause after the
    // general sentence.
    return fail(hello.error().wrap("couldn't connect with that invite code: {}"));
  }
  // A server that lists no features gives an empty list, and so is never asked for its group
  // record.
  auto features = getOr<std::vector<std::string>>(*hello, "features", {});
  if (std::find(features.begin(), features.end(), "group") != features.end()) {
    // Failing to get the record, or getting something other than an object, isn't an error: the
    // invite still works, just without info.
    if (auto g = api.groupRecord(); g && g->is_object()) out.info = *g;
  }
  return out;
}

// Besides failing, there are three outcomes. A group known at another address is refused with its
// own message; one known at this address with the same token is made active and answered with
// AlreadyJoined; anything else, including a known address with a different token, goes on to
// AddGroup.
Result<std::string> App::JoinGroup(const std::string& inviteText) {
  auto server = inviteServer(inviteText);
  if (!server) return fail(server.error());
  // Empty when the server gave no record or the record has no id, so the lookup below then has
  // just the address and token to go by.
  std::string serverId = server->info ? getOr<std::string>(*server->info, "id", "") : "";
  auto joined = engine_->joined(server->url, serverId, server->token);
  // A group joined at another address is never moved by an invite alone.
  if (!joined.id.empty() && !joined.sameAddress) return fail(joined.moved);
  if (!joined.id.empty() && joined.sameToken) {
    (void)engine_->SetActiveGroup(joined.id);
    // Still an error although the group was just made active. The code lets a caller tell this
    // case from a real failure.
    return fail(codedError(wire::Code::AlreadyJoined, "You're already in {} on this computer.", joined.name));
  }
  auto [id, saved] = engine_->AddGroup(server->url, server->token, false, server->info);
  if (!saved) return fail(saved.error());
  return id;
}

Status App::MoveGroup(const std::string& groupID, const std::string& inviteText) {
  std::string serverId, name;
  // Copies the ID and name out before any network request, so the slow part runs outside the
  // configuration callback. An unknown group stops here without the invite being tried.
  bool known = engine_->readConfig([&](const engine::Config& c) {
    const engine::Group* g = c.findGroup(groupID);
    if (!g) return false;
    serverId = g->serverId;
    if (g->info) name = getOr<std::string>(*g->info, "name", "");
    return true;
  });
  if (!known) return fail(errGroupGone());
  if (name.empty()) name = "your group";
  auto server = inviteServer(inviteText);
  if (!server) return fail(server.error());
  // The new server must answer the invite's token as this very group.
  std::string claimed = server->info ? getOr<std::string>(*server->info, "id", "") : "";
  // The empty check matters: a group stored without a server ID and a server without a record
  // would both give "", and two unknowns would pass for a match.
  if (serverId.empty() || claimed != serverId) {
    return failf("That server isn't {}'s server, so the group stays where it is.", name);
  }
  // The last argument is what differs from JoinGroup's call. It may be passed here because the
  // server has just answered with this group's own ID.
  auto [id, saved] = engine_->AddGroup(server->url, server->token, false, server->info, true);
  if (!saved) return fail(saved.error());
  return ok();
}

Result<App::SetupResult> App::SetupGroup(const std::string& apiToken, const std::string& name,
                                         const std::string& color, const std::string& mode) {
  // Each step goes to the front end as an event while the setup is still running; the result
  // itself comes back from this call at the end.
  auto progress = [this](std::string_view step, bool done) {
    emit("setup:progress", Json{{"step", std::string(step)}, {"done", done}});
  };
  auto made = engine::setUpGroup(*engine_, apiToken, mode, progress);
  if (!made) return fail(made.error());
  engine_->nameNewGroup(made->groupId, name, color);
  // The setup result brings the group's ID and address but its token is read back from the
  // configuration, so the group must be stored there by now.
  auto invite = group::shareableInvite(made->serverUrl, tokenOf(made->groupId), 4, directoryBase);
  // The group already exists and has its name at this point. An error here concerns the invite
  // alone and undoes nothing.
  if (!invite) return fail(invite.error());
  return SetupResult{made->groupId, *invite};
}

Status App::UpgradeServer(const std::string& groupID, const std::string& apiToken) {
  // Uses the same event name as SetupGroup, so one listener can follow both.
  auto progress = [this](std::string_view step, bool done) {
    emit("setup:progress", Json{{"step", std::string(step)}, {"done", done}});
  };
  return engine::upgradeServer(*engine_, groupID, apiToken, progress);
}

// An unknown group gives an empty string, not an error, so callers should already know that the
// group exists.
std::string App::tokenOf(const std::string& groupID) {
  return engine_->readConfig([&](const engine::Config& c) {
    const engine::Group* g = c.findGroup(groupID);
    return g ? g->token : std::string();
  });
}

Result<std::string> App::GetInvite(const std::string& groupID) {
  // Used for its error alone: a group without a connection is turned away before its token is
  // read.
  auto c = engine_->conn(groupID);
  if (!c) return fail(c.error());
  std::string url, token;
  // Address and token are copied in one read, so they belong together even if the group is changed
  // at the same time. The group may also have gone since the check above, hence the second test.
  bool known = engine_->readConfig([&](const engine::Config& c) {
    const engine::Group* g = c.findGroup(groupID);
    if (!g) return false;
    url = g->serverUrl;
    token = g->token;
    return true;
  });
  if (!known) return fail(errGroupGone());
  return group::shareableInvite(url, token, 1, directoryBase);
}

// ---- the feed -------------------------------------------------------------------------------------

Result<App::FeedAPI> App::feedAPI(const std::string& groupID) {
  // The shared first step of the feed calls below. It gives them a client for the group together
  // with the name to post under, which becomes the author.
  auto client = engine_->groupClient(groupID);
  if (!client) return fail(client.error());
  // Stops before any feed request is sent, with a code that tells an outdated server from other
  // failures.
  if (client->outdated) {
    return fail(codedError(wire::Code::ServerOutdated, "your group's server needs a quick update to use the feed"));
  }
  return FeedAPI{std::move(client->api), std::move(client->poster)};
}

Result<group::Feed> App::GetFeed(const std::string& groupID, const std::string& saveID, const std::string& cursor) {
  auto f = feedAPI(groupID);
  if (!f) return fail(f.error());
  // Fetches up to 50 posts at a time; the cursor is passed through untouched to say where the page
  // starts.
  return group::getFeed(f->api, saveID, cursor, 50);
}

Result<group::Post> App::CreatePost(const std::string& groupID, const std::string& saveID, const std::string& kind,
                                    const std::string& body) {
  auto f = feedAPI(groupID);
  if (!f) return fail(f.error());
  // The author comes from feedAPI and not from the caller, so the screens can't choose another
  // name for a post. Updating and deleting work the same way.
  return group::createPost(f->api, saveID, kind, f->author, body);
}

Result<group::Post> App::UpdatePost(const std::string& groupID, const std::string& postID,
                                    const group::PostPatch& patch) {
  auto f = feedAPI(groupID);
  if (!f) return fail(f.error());
  return group::updatePost(f->api, postID, f->author, patch);
}

Status App::DeletePost(const std::string& groupID, const std::string& postID) {
  auto f = feedAPI(groupID);
  if (!f) return fail(f.error());
  return group::deletePost(f->api, postID, f->author);
}

Status App::MarkFeedSeen(const std::string& groupID, const std::string& saveID) {
  auto c = engine_->conn(groupID);
  if (!c) return fail(c.error());
  (void)engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
    engine::Group* g = c.findGroup(groupID);
    if (!g) return false;
    // An empty world ID means the whole group: all its unread lists go. Otherwise just that
    // world's list is dropped, and having none is fine.
    if (saveID.empty()) {
      g->unreadPosts.clear();
    } else {
      g->unreadPosts.erase(saveID);
    }
    return true;
  });
  engine_->callbacks().onChange();
  return ok();
}

void App::feedEvent(const std::string& groupID, const std::string& type, const std::string& saveID,
                    const std::optional<Json>& postJson, bool live) {
  // Events of a group that has no connection are dropped whole: no unread change, no notice and no
  // event for the front end.
  if (!engine_->conn(groupID)) return;
  std::optional<group::Post> post;
  if (postJson && postJson->is_object()) post = group::postFromJson(*postJson);
  // A deletion arrives as an update whose post has deletedAt set, so ordinary edits leave the
  // unread list alone.
  if (post && type == "post.updated" && !post->deletedAt.empty()) {
    (void)engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
      engine::Group* g = c.findGroup(groupID);
      if (!g) return false;
      auto it = g->unreadPosts.find(saveID);
      // The end test must come first, since the iterator is used right after it. A post that
      // wasn't unread reports no change.
      if (it == g->unreadPosts.end() || std::erase(it->second, post->id) == 0) return false;
      // Removes a list that has become empty. If a farm has just p1 unread and p1 is deleted, the
      // farm's entry goes too.
      if (it->second.empty()) g->unreadPosts.erase(it);
      return true;
    });
  }
  if (post && type == "post.created") {
    bool fromOther = false;
    (void)engine_->changeConfig([&](engine::Config& c) -> Result<bool> {
      engine::Group* g = c.findGroup(groupID);
      if (!g) return false;
      // The user's own posts, perhaps written on another computer, are not unread. The comparison
      // is made in here because the poster's name comes from the configuration.
      fromOther = !sameName(post->author, c.poster());
      if (!fromOther) return false;
      g->unreadPosts[saveID].push_back(post->id);
      return true;
    });
    // A post that isn't live, such as one caught up on later, still counts as unread above but
    // raises no desktop notice.
    if (fromOther && live && notices_) {
      engine::View v = view();
      bool muted = false;
      for (const auto& gv : v.groups) muted = muted || (gv.id == groupID && gv.muted);
      for (const auto& s : v.saves) {
        // A notice needs the world to belong to this group and to be either present here or
        // tracked. The loop ends at the first match, so one post gives at most one notice.
        if (s.groupId != groupID || s.id != saveID || !(s.hasLocal || s.tracked)) continue;
        if (v.notifications && !muted) notices_->postAdded(groupID, s.farmName, *post, v);
        break;
      }
    }
  }
  // Sent last, after the unread lists are updated, so a screen that reads them on this event sees
  // the new state. It goes out for types not handled above too, with a null post when there is
  // none.
  emit("feed", Json{{"groupId", groupID}, {"type", type}, {"farmId", saveID}, {"post", postJson.value_or(nullptr)}});
}

}  // namespace tamsell::shell
