// The live session of one group: learns what the server offers, keeps a live
// socket to the group hub, catches up on missed events from the change log,
// and applies every event once, in order. It knows the engine only through
// LiveSink, which the engine implements.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "group/api.h"
#include "group/cloud.h"
#include "group/feed.h"
#include "group/websocket.h"

namespace tamsell::group {

// One event of the hub, from the live socket or the change log.
struct LiveEvent {
  int64_t seq = 0;
  std::string type, farmId, at;  // farmId empty for group-wide events
  Json data;
};
// An event as the hub writes it; fails when it isn't an object or a member has the wrong type.
Result<LiveEvent> liveEventFromJson(const Json& j);
// The same from a socket message.
Result<LiveEvent> decodeLiveEvent(std::string_view text);

// A change-log answer: the hub's highest number and the events after the one asked about,
// or reset when the asker must start over instead.
struct Changes {
  int64_t seq = 0;
  std::vector<LiveEvent> events;
  bool reset = false;
};
Result<Changes> fetchChanges(const API& api, int64_t since);

struct LiveTarget {
  std::string serverUrl, token;
  bool feedOK = false, outdated = false;
};

// What the live loop needs from the engine. Every method takes the engine's
// lock itself if it needs it, and is called with no lock of the live loop held.
class LiveSink {
 public:
  virtual ~LiveSink() = default;
  virtual LiveTarget target() = 0;                                  // address, token and current flags
  virtual void setFeatures(std::vector<std::string> features) = 0;  // after a successful hello
  // Fetch and store the group record (when the features hold "group"); api carries the loop's stop token.
  virtual void loadInfo(const API& api) = 0;
  virtual void setLive(const std::string& word, bool feedOK, bool outdated) = 0;
  virtual int64_t feedSeq() = 0;
  virtual void setFeedSeq(int64_t n) = 0;  // store and save the configuration (starting over)
  // Step 1 of applying an event: false drops it (the group was left, or seq <= feedSeq);
  // true means feedSeq is now seq and saved.
  virtual bool advance(int64_t seq) = 0;
  virtual void setNext(std::map<std::string, std::vector<Post>> byWorld) = 0;  // replace the "next up" map
  virtual void refreshListing() = 0;                                          // reload the group's world listing
  virtual void feedReset() = 0;                                               // the feed started over
  // Effects of applied events, by type.
  virtual void groupUpdated(const Json& data) = 0;
  virtual void discordChanged(const Json& data) = 0;
  virtual void worldDetails(const std::string& save) = 0;  // its details or its map changed
  virtual void characterChanged(const std::string& save) = 0;
  virtual void saveRemoved(const std::string& save, const std::string& farmName, const std::string& by) = 0;
  virtual void saveChanged(const CloudSave& summary, const std::optional<Json>& activity) = 0;
  virtual void postChanged(const std::string& type, const Post& post, bool live) = 0;
};

struct LiveTimings {
  std::chrono::milliseconds firstDelay{1000};        // first retry, and after a session that reached the hello
  std::chrono::milliseconds maxDelay{60000};         // the retry delay doubles up to this
  std::chrono::milliseconds noAddressWait{5000};     // the group has no address or token
  std::chrono::milliseconds unsupportedWait{300000};  // the server has no "live" feature
  std::chrono::milliseconds openLimit{20000};        // opening the socket
  std::chrono::milliseconds readLimit{75000};        // each message read
  std::chrono::milliseconds pingEvery{30000};        // "ping" messages
  size_t maxMessage = kWebSocketMaxMessage;
  std::chrono::seconds httpLimit{300};               // each HTTP call: hello, catch-up, feed
};

// The loop: runs until st is stopped. Every wait ends early on wake.
void runLive(LiveSink& sink, OneSlot& wake, std::stop_token st, const LiveTimings& t = {});
// One socket session; true when the hub's hello arrived.
bool liveSession(LiveSink& sink, const std::string& serverUrl, const std::string& token, std::stop_token st,
                 const LiveTimings& t = {});
// The socket address of a server: ws:// for http://, wss:// for https://, ending in /api/live.
Result<std::string> liveURL(std::string_view serverUrl);

// Brings the group up to the hub's state, given the number of the hub's hello.
Status catchUp(LiveSink& sink, const API& api, int64_t helloSeq);
// Starts over at seq; notify tells the UI.
void resetFeed(LiveSink& sink, const API& api, int64_t seq, bool notify);
// Reloads the "next up" posts of every world; a failure changes nothing.
void refreshNext(LiveSink& sink, const API& api);
// Applies one event: advance(), then the effect of its type.
void applyEvent(LiveSink& sink, const LiveEvent& ev, bool live);

// The "next up" items a world shows: open and undeleted, pinned first, newest first, at most 3.
std::vector<Post> nextUp(const std::vector<Post>& list);
// A world's "next" list after an event of the "next" post p: p first (unless deleted), then the others.
std::vector<Post> withNextPost(const std::vector<Post>& list, const Post& p);

}  // namespace tamsell::group
