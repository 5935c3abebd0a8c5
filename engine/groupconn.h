// One group's connection: its cached server state, live state and the
// background tasks that keep them fresh. Every field is guarded by the
// engine's mutex; the signals and the stop source are safe without it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "group/api.h"
#include "group/cloud.h"
#include "group/feed.h"

namespace tamsell::engine {

class Engine;
struct Group;

class GroupConn : public std::enable_shared_from_this<GroupConn> {
 public:
  explicit GroupConn(std::string groupID) : id(std::move(groupID)) {}
  ~GroupConn() { stop(); }

  const std::string id;
  std::map<std::string, group::CloudSave> cloud;
  std::map<std::string, group::CloudSave> lastSeen;
  std::string cloudErr;
  // A server that refused with 429 isn't asked again before this (its Retry-After).
  std::chrono::steady_clock::time_point quietUntil{};
  bool cloudLoaded = false;
  std::map<std::string, int> missing;
  std::vector<std::string> features;
  std::string live = "offline";
  bool feedOK = false;
  bool outdated = false;
  bool started = false;
  // "Next up" posts per save, as the feed last told.
  std::map<std::string, std::vector<group::Post>> next;
  // Every member's character in each world, as last fetched.
  std::map<std::string, std::vector<group::Character>> players;

  OneSlot wakeLive;
  OneSlot wakeCloud;

  // The group's record in the configuration; nullptr once it has been left.
  Group* groupLocked(Engine& e) const;
  bool configuredLocked(Engine& e) const;
  bool hasFeatureLocked(std::string_view f) const;
  bool hasGroupFeatureLocked() const { return hasFeatureLocked("group"); }
  // A client of the group's server: address, token, the engine's time limit
  // (300 s); one shared time-out latch for all of them when the engine serves
  // one command.
  group::API apiLocked(Engine& e) const;

  // Wakes the cloud poll without waiting; a pending wake-up absorbs it.
  void kick() { wakeCloud.notify(); }
  bool left() const { return stop_.stop_requested(); }
  std::stop_token token() const { return stop_.get_token(); }

  // Starts the cloud poll (and, where built, the live session) once.
  void startLocked(Engine& e, std::shared_ptr<GroupConn> self);
  // Cancels and waits for the tasks (never with the engine lock held).
  void stop();
  // Cancels without waiting (with the lock held); stop() joins later.
  void cancel() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
  mutable std::optional<group::API> commandCalls_;  // holds the command's latch
  std::jthread cloudTask_;
  std::jthread liveTask_;
};

}  // namespace tamsell::engine
