/*
 * Follows one group's server and turns its events into calls on a LiveSink. runLive loops over
 * rounds: it asks the server for its features, then runs liveSession until the socket ends, then
 * waits with a growing delay. Within a session the hub's hello triggers catchUp, which replays the
 * change log or starts over; later messages go straight to applyEvent. Both paths pass through the
 * sink's advance(), whose sequence number keeps an event from being applied twice.
 */
#include "group/live.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "group/address.h"

namespace tamsell::group {

using std::chrono::milliseconds;

namespace {

// Only s is lowered, and only its ASCII letters, so prefix must be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Reads a string member that may be absent or null; false when it has another type.
bool stringMember(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // Absent or null counts as success and leaves out as it was, so callers keep their default.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Gives an empty text for a missing member, a wrong type, or data that isn't an object.
std::string textOf(const Json& data, const char* key) {
  std::string s;
  if (data.is_object()) stringMember(data, key, s);
  return s;
}

// The data of a "save.*" event other than details, characters and removals.
void applySaveChange(LiveSink& sink, const Json& data) {
  if (!data.is_object()) return;
  auto summary = data.find("summary");
  if (summary == data.end() || !summary->is_object()) return;
  CloudSave save = cloudSaveFromJson(*summary);
  // A summary without an id can't be matched to a world, so the event has no effect, though its
  // number has already been counted.
  if (save.id.empty()) return;
  std::optional<Json> activity;
  if (auto a = data.find("activity"); a != data.end() && !a->is_null()) activity = *a;
  sink.saveChanged(save, activity);
}

void applyPost(LiveSink& sink, const LiveEvent& ev, bool live) {
  if (!ev.data.is_object()) return;
  Post p = postFromJson(ev.data);
  if (p.id.empty()) return;
  sink.postChanged(ev.type, p, live);
}

}  // namespace

// ---- events and the change log ----

Result<LiveEvent> liveEventFromJson(const Json& j) {
  if (!j.is_object()) return fail("an event must be an object");
  LiveEvent ev;
  // Without a seq the event keeps 0; a fraction or a text is refused.
  if (auto s = j.find("seq"); s != j.end() && !s->is_null()) {
    if (!s->is_number_integer()) return fail("an event's seq must be a whole number");
    ev.seq = s->get<int64_t>();
  }
  if (!stringMember(j, "type", ev.type) || !stringMember(j, "farmId", ev.farmId) || !stringMember(j, "at", ev.at)) {
    return fail("an event's type, farmId and at must be texts");
  }
  // Data is taken in any shape; the functions that apply it check for an object first.
  if (auto d = j.find("data"); d != j.end()) ev.data = *d;
  return ev;
}

Result<LiveEvent> decodeLiveEvent(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  return liveEventFromJson(*j);
}

Result<Changes> fetchChanges(const API& api, int64_t since) {
  auto j = api.changes(since);
  if (!j) return fail(j.error());
  auto bad = [] { return fail("the server's change log couldn't be read"); };
  if (!j->is_object()) return bad();
  Changes c;
  auto seq = j->find("seq");
  // The number is required, because a reset stores it as the new starting point.
  if (seq == j->end() || !seq->is_number_integer()) return bad();
  c.seq = seq->get<int64_t>();
  // A reset that isn't a boolean is read as false.
  if (auto r = j->find("reset"); r != j->end() && r->is_boolean()) c.reset = r->get<bool>();
  if (auto evs = j->find("events"); evs != j->end() && !evs->is_null()) {
    if (!evs->is_array()) return bad();
    for (const auto& e : *evs) {
      // An event that doesn't decode is skipped like one from the socket; the
      // ones after it still move the group's number past it.
      if (auto ev = liveEventFromJson(e)) c.events.push_back(std::move(*ev));
    }
  }
  return c;
}

// ---- applying ----

void applyEvent(LiveSink& sink, const LiveEvent& ev, bool live) {
  // Comes before the type is examined, so unknown types also move the number forward. With feedSeq
  // at 7, event 7 is dropped and event 8 goes on.
  if (!sink.advance(ev.seq)) return;
  const std::string& t = ev.type;
  if (t == "group.updated") {
    sink.groupUpdated(ev.data);
  } else if (t == "discord.changed") {
    sink.discordChanged(ev.data);
  } else if (t == "save.details" || t == "save.map") {
    // The exact "save." types must stay ahead of the prefix test below, which would otherwise take
    // them and look for a summary.
    if (!ev.farmId.empty()) sink.worldDetails(ev.farmId);
  } else if (t == "save.character") {
    if (!ev.farmId.empty()) sink.characterChanged(ev.farmId);
  } else if (t == "save.removed") {
    if (!ev.farmId.empty()) sink.saveRemoved(ev.farmId, textOf(ev.data, "farmName"), textOf(ev.data, "by"));
  } else if (t.starts_with("save.")) {
    applySaveChange(sink, ev.data);
  } else if (t.starts_with("post.")) {
    applyPost(sink, ev, live);
  }
}

std::vector<Post> nextUp(const std::vector<Post>& list) {
  std::vector<Post> open;
  for (const auto& p : list) {
    if (p.doneAt.empty() && p.deletedAt.empty()) open.push_back(p);
  }
  std::stable_sort(open.begin(), open.end(), [](const Post& a, const Post& b) {
    bool pa = !a.pinnedAt.empty(), pb = !b.pinnedAt.empty();
    if (pa != pb) return pa;
    // Times are compared as text, so newest first holds only while they share one format that
    // sorts by time.
    return a.createdAt > b.createdAt;
  });
  // Cut after sorting: a pinned old post with three newer unpinned ones leaves the pinned post and
  // the two newest.
  if (open.size() > 3) open.resize(3);
  return open;
}

// Neither sorts nor shortens the list. With a and b in it, an event for b gives b, a; if b is
// deleted, only a remains.
std::vector<Post> withNextPost(const std::vector<Post>& list, const Post& p) {
  std::vector<Post> out;
  if (p.deletedAt.empty()) out.push_back(p);
  for (const auto& q : list) {
    if (q.id != p.id) out.push_back(q);
  }
  return out;
}

void refreshNext(LiveSink& sink, const API& api) {
  auto f = getFeed(api, "", "", 1);
  // On failure the sink keeps its old map, since setNext is never reached.
  if (!f) return;
  std::map<std::string, std::vector<Post>> byWorld;
  for (auto& p : f->next) byWorld[p.farmId].push_back(std::move(p));
  sink.setNext(std::move(byWorld));
}

void resetFeed(LiveSink& sink, const API& api, int64_t seq, bool notify) {
  // The number is stored before the reloads, so events up to seq are dropped from here on even if
  // a reload fails.
  sink.setFeedSeq(seq);
  refreshNext(sink, api);
  sink.refreshListing();
  if (notify) sink.feedReset();
}

Status catchUp(LiveSink& sink, const API& api, int64_t helloSeq) {
  int64_t from = sink.feedSeq();
  if (from == 0) {
    // Never followed this group's log: start at the hub's number, nothing to replay.
    resetFeed(sink, api, helloSeq, false);
    return ok();
  }
  auto c = fetchChanges(api, from);
  if (!c) return fail(c.error());
  if (c->reset) {
    resetFeed(sink, api, c->seq, true);
    return ok();
  }
  // Replayed with live false, which reaches the sink with post events so it can tell old posts
  // from fresh ones.
  for (const auto& ev : c->events) applyEvent(sink, ev, false);
  refreshNext(sink, api);
  sink.refreshListing();
  return ok();
}

// ---- the session and the loop ----

Result<std::string> liveURL(std::string_view serverUrl) {
  std::string base = trimSlashes(std::string(serverUrl));
  if (auto st = checkServerAddress(base); !st) return fail(st.error());
  if (startsWithNoCase(base, "https://")) return "wss://" + base.substr(8) + "/api/live";
  if (startsWithNoCase(base, "http://")) return "ws://" + base.substr(7) + "/api/live";
  return failf("the server address {} doesn't begin with http:// or https://", base);
}

bool liveSession(LiveSink& sink, const std::string& serverUrl, const std::string& token, std::stop_token st,
                 const LiveTimings& t) {
  // The session's own stop: ends the pinger when the session ends for any reason.
  std::stop_source session;
  // Passes the caller's stop on to the session. The reverse doesn't happen: a session ending by
  // itself leaves st untouched, so runLive can try again.
  std::stop_callback follow(st, [&] { session.request_stop(); });

  auto url = liveURL(serverUrl);
  if (!url) {
    logf("live: {}", url.error().message);
    return false;
  }
  WebSocketOptions opt;
  opt.headers = {{"Authorization", "Bearer " + token}};
  opt.openLimit = t.openLimit;
  opt.maxMessage = t.maxMessage;
  auto opened = WebSocket::open(*url, opt, session.get_token());
  if (!opened) {
    if (!st.stop_requested()) logf("live: {}", opened.error().message);
    return false;
  }
  WebSocket& ws = **opened;

  // Holds references to ws and t, so the thread must be joined before this function returns.
  std::jthread pinger([&ws, &t, stop = session.get_token()] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      // The predicate is always false, so a spurious wake-up sends no ping; only the elapsed time
      // or a stop ends the wait.
      cv.wait_for(lock, stop, t.pingEvery, [] { return false; });
      if (stop.stop_requested()) return;
      if (!ws.write("ping")) return;  // the reader notices the broken connection
    }
  });

  API api(trimSlashes(serverUrl), token);
  api.timeLimit = t.httpLimit;
  api.cancel = st;

  bool reached = false;
  for (;;) {
    // The default limit of 75 seconds leaves room for two pings, at 30 and 60 seconds, so a quiet
    // group's session stays open while pongs come back.
    auto msg = ws.read(t.readLimit, session.get_token());
    if (!msg) {
      if (!st.stop_requested()) logf("live: {}", msg.error().message);
      break;
    }
    if (*msg == "pong") continue;
    auto ev = decodeLiveEvent(*msg);
    // An undecodable message is skipped, not treated as a broken connection.
    if (!ev) continue;
    if (ev->type == "hello") {
      // Set before catching up, so a session whose catch-up fails still counts as reached and the
      // retry delay starts over.
      reached = true;
      // Events sent meanwhile are read from the socket afterwards; those the replay already
      // covered are dropped by advance().
      if (auto s = catchUp(sink, api, ev->seq); !s) {
        if (!s.error().is(Fixed::Cancelled)) logf("live catch-up: {}", s.error().message);
        break;
      }
      sink.setLive("connected", true, false);
      continue;
    }
    applyEvent(sink, *ev, true);
  }
  ws.close();
  // Wakes the pinger at once; without this, join() could wait for most of a ping interval.
  session.request_stop();
  pinger.join();
  return reached;
}

void runLive(LiveSink& sink, OneSlot& wake, std::stop_token st, const LiveTimings& t) {
  milliseconds delay = t.firstDelay;
  auto wait = [&](milliseconds d) { wake.waitFor(st, d); };
  while (!st.stop_requested()) {
    // Read anew each round, so a changed address or token takes effect at the next attempt.
    LiveTarget target = sink.target();
    if (target.serverUrl.empty() || target.token.empty()) {
      sink.setLive("offline", false, false);
      wait(t.noAddressWait);
      continue;
    }

    API api(target.serverUrl, target.token);
    api.timeLimit = t.httpLimit;
    api.cancel = st;  // a stop ends the hello, and the group record's call through loadInfo
    auto hello = api.helloInfo();
    std::vector<std::string> features;
    if (hello) {
      // A hello without a feature list leaves this empty, and the server is then treated as
      // unsupported.
      getTo(*hello, "features", features);
      sink.setFeatures(features);
      if (contains(features, "group")) sink.loadInfo(api);
    }
    // A stop also makes the hello fail, so this check keeps a shutdown from being shown as
    // offline.
    if (st.stop_requested()) return;

    if (!hello) {
      // A failed hello says nothing about the server's abilities, so the flags read at the start
      // of the round are kept.
      sink.setLive("offline", target.feedOK, target.outdated);
    } else if (!contains(features, "live")) {
      sink.setLive("unsupported", false, true);
      wait(t.unsupportedWait);
      continue;
    } else {
      sink.setLive("connecting", true, false);
      bool reached = liveSession(sink, target.serverUrl, target.token, st, t);
      if (st.stop_requested()) return;
      sink.setLive("offline", true, false);
      if (reached) delay = t.firstDelay;
    }

    wait(delay);
    // With the defaults the waits run 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is capped.
    // After a session that reached the hello they begin at 1 again.
    delay = std::min(delay * 2, t.maxDelay);
  }
}

}  // namespace tamsell::group
