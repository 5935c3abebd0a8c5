// The engine's side of a group's live session: what the live loop reads from
// and writes to the engine's state, each step under the engine's lock and each
// callback after it is released.
#include "group/live.h"

#include "engine/engine.h"
#include "engine/groupconn.h"

namespace tamsell::engine {

namespace {

// Connects one group's connection to the live loop: Engine::runLive builds the sink and
// group::runLive reports through it. Updates are stored in the connection or the group's
// configuration, or passed to engine methods, and callbacks announce them. The group is looked up
// again under the lock on each call that needs it, since it may be left while the loop runs.
class ConnLive : public group::LiveSink {
 public:
  ConnLive(Engine& e, std::shared_ptr<GroupConn> c) : e_(e), c_(std::move(c)) {}

  group::LiveTarget target() override {
    std::lock_guard lock(e_.mu);
    const Group* g = c_->groupLocked(e_);
    if (!g) return {};
    return {g->serverUrl, g->token, c_->feedOK, c_->outdated};
  }

  void setFeatures(std::vector<std::string> features) override {
    std::lock_guard lock(e_.mu);
    c_->features = std::move(features);
  }

  void loadInfo(const group::API&) override { e_.loadInfo(*c_); }

  void setLive(const std::string& word, bool feedOK, bool outdated) override {
    bool changed;
    {
      std::lock_guard lock(e_.mu);
      // Compared before the fields are overwritten, so reporting the same state again fires no
      // onChange.
      changed = c_->live != word || c_->feedOK != feedOK || c_->outdated != outdated;
      c_->live = word;
      c_->feedOK = feedOK;
      c_->outdated = outdated;
    }
    if (changed) e_.cb.onChange();
  }

  int64_t feedSeq() override {
    std::lock_guard lock(e_.mu);
    const Group* g = c_->groupLocked(e_);
    return g ? g->feedSeq : 0;
  }

  // Takes n as given, even when it is lower than the stored number; advance only moves it up.
  void setFeedSeq(int64_t n) override {
    std::lock_guard lock(e_.mu);
    Group* g = c_->groupLocked(e_);
    if (!g) return;
    g->feedSeq = n;
    (void)e_.cfg.save();
  }

  bool advance(int64_t seq) override {
    std::lock_guard lock(e_.mu);
    Group* g = c_->groupLocked(e_);
    // With feedSeq at 7, events 6 and 7 return false and change nothing, while 8 is stored and
    // returns true.
    if (!g || seq <= g->feedSeq) return false;
    g->feedSeq = seq;
    (void)e_.cfg.save();  // a failed save only costs a replay after a restart
    return true;
  }

  void setNext(std::map<std::string, std::vector<group::Post>> byWorld) override {
    {
      std::lock_guard lock(e_.mu);
      if (c_->left()) return;
      // Replaces the whole map, so a world absent from byWorld loses its old list.
      c_->next = std::move(byWorld);
    }
    e_.cb.onChange();
  }

  void refreshListing() override { e_.refreshGroup(*c_); }

  void feedReset() override { e_.cb.onFeed(c_->id, "reset", "", std::nullopt, false); }

  void groupUpdated(const Json& data) override { e_.groupUpdated(*c_, data); }

  void discordChanged(const Json& data) override { e_.cb.onDiscord(c_->id, data); }

  void worldDetails(const std::string& save) override { e_.cb.onWorld(c_->id, save); }

  void characterChanged(const std::string& save) override {
    // The task holds its own shared pointer to the connection, but only a reference to the engine,
    // which must outlive it.
    e_.background([&e = e_, c = c_, save] { e.refreshPlayers(c, save); });
  }

  void saveRemoved(const std::string& save, const std::string& farmName, const std::string& by) override {
    // Forgotten first, so the callback already finds the world gone.
    e_.forgetFarm(*c_, save);
    e_.cb.onFarmRemoved(c_->id, save, farmName, by);
  }

  void saveChanged(const group::CloudSave& summary, const std::optional<Json>& activity) override {
    {
      std::lock_guard lock(e_.mu);
      if (c_->left()) return;
      c_->cloud[summary.id] = summary;
      c_->cloudLoaded = true;
    }
    if (activity) e_.cb.onActivity(c_->id, summary.id, *activity);
    e_.cb.onChange();
  }

  void postChanged(const std::string& type, const group::Post& post, bool live) override {
    {
      std::lock_guard lock(e_.mu);
      if (post.kind == "next" && !c_->left()) {
        // Creates an empty list for a world that had none; if it is still empty after the merge,
        // the entry is erased and the reference must not be used again.
        auto& list = c_->next[post.farmId];
        list = group::withNextPost(list, post);
        if (list.empty()) c_->next.erase(post.farmId);
      }
    }
    e_.cb.onFeed(c_->id, type, post.farmId, group::toJson(post), live);
    e_.cb.onChange();
  }

 private:
  Engine& e_;
  std::shared_ptr<GroupConn> c_;
};

}  // namespace

void Engine::runLive(std::shared_ptr<GroupConn> c) {
  ConnLive sink(*this, c);
  group::runLive(sink, c->wakeLive, c->token(), liveTimings);
}

}  // namespace tamsell::engine
