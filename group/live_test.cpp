// The live session: its pure parts from tables, and the loop against the real
// group hub over HTTP and WebSocket, with a TCP forwarder in between that can
// cut every connection or turn new ones away.
#include "group/live.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/random.h"
#include "testing/base/stallserver.h"
#include "testing/group/servers.h"

namespace tamsell::group {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- a sink that records what the loop asks of the engine ----

class RecordingSink : public LiveSink {
 public:
  // The defaults, no address and number 0, stand for a group that has followed no hub yet.
  explicit RecordingSink(LiveTarget t = {}, int64_t seq = 0) : target_(std::move(t)), seq_(seq) {}

  // May be called while the loop runs: the loop picks the new address up the next time it asks for
  // target().
  void setTarget(LiveTarget t) {
    std::lock_guard lock(mu_);
    target_ = std::move(t);
  }
  int64_t seq() {
    std::lock_guard lock(mu_);
    return seq_;
  }
  // Returns a copy, since the loop's thread may append at any moment. Entries are only ever
  // appended, so an index taken from one copy still points at the same call in a later one.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::map<std::string, std::vector<Post>> next() {
    std::lock_guard lock(mu_);
    return next_;
  }
  // Waits until a call equal to `call` is recorded at or after index `from`;
  // returns its index, or -1 when the time is up.
  int waitFor(const std::string& call, size_t from = 0, milliseconds limit = 20s) {
    return waitMatch([&](const std::string& c) { return c == call; }, from, limit);
  }
  // Waits until at least n calls are recorded.
  bool waitCount(size_t n, milliseconds limit = 20s) {
    // Counts from the very first call, unlike waitFor(), which can skip what was recorded before
    // an index.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  // The shared wait behind waitFor(). match runs with mu_ held, so it must not call back into the
  // sink. Each wake-up scans again from `from`, so a call recorded before the wait began is found
  // at once.
  int waitMatch(const std::function<bool(const std::string&)>& match, size_t from = 0, milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    int found = -1;
    // The result of wait_for isn't needed: found stays -1 unless a call matched.
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < calls_.size(); ++i) {
        if (match(calls_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  LiveTarget target() override {
    std::lock_guard lock(mu_);
    return target_;
  }
  // Joins the names with commas in the order given, so {"feed", "games"} becomes "setFeatures
  // feed,games".
  void setFeatures(std::vector<std::string> f) override {
    std::string s;
    for (const auto& x : f) s += (s.empty() ? "" : ",") + x;
    record("setFeatures " + s);
  }
  // Makes the real request through the api it is handed, which carries the loop's stop token; a
  // stop therefore ends this call too, and the error text is recorded.
  void loadInfo(const API& api) override {
    auto g = api.groupRecord();
    record(g ? "loadInfo" : "loadInfo failed: " + g.error().message);
  }
  // Like the engine, keeps the flags it is given: the next pass reads them back.
  void setLive(const std::string& word, bool feedOK, bool outdated) override {
    {
      // The lock ends with this block because record() takes mu_ itself, and the mutex can't be
      // locked twice by one thread.
      std::lock_guard lock(mu_);
      target_.feedOK = feedOK;
      target_.outdated = outdated;
    }
    record(fmt::format("live {} {:d} {:d}", word, feedOK, outdated));
  }
  int64_t feedSeq() override { return seq(); }
  void setFeedSeq(int64_t n) override {
    {
      std::lock_guard lock(mu_);
      seq_ = n;
    }
    record(fmt::format("setFeedSeq {}", n));
  }
  // The check and the store happen under one lock. A dropped event leaves no record: with seq_ at
  // 10, event 10 returns false silently, while event 11 is recorded as "advance 11".
  bool advance(int64_t s) override {
    {
      std::lock_guard lock(mu_);
      if (s <= seq_) return false;
      seq_ = s;
    }
    record(fmt::format("advance {}", s));
    return true;
  }
  void setNext(std::map<std::string, std::vector<Post>> byWorld) override {
    // The text is built before byWorld is moved into next_. Worlds come in the map's key order and
    // posts in list order, as in "setNext w1:p3,p1,".
    std::string s;
    for (const auto& [world, posts] : byWorld) {
      s += " " + world + ":";
      for (const auto& p : posts) s += p.id + ",";
    }
    {
      std::lock_guard lock(mu_);
      next_ = std::move(byWorld);
    }
    record("setNext" + s);
  }
  void refreshListing() override { record("refreshListing"); }
  void feedReset() override { record("feedReset"); }
  void groupUpdated(const Json& data) override { record("groupUpdated " + dumpJson(data)); }
  void discordChanged(const Json& data) override { record("discordChanged " + dumpJson(data)); }
  void worldDetails(const std::string& save) override { record("worldDetails " + save); }
  void characterChanged(const std::string& save) override { record("characterChanged " + save); }
  void saveRemoved(const std::string& save, const std::string& farmName, const std::string& by) override {
    record("saveRemoved " + save + "|" + farmName + "|" + by);
  }
  void saveChanged(const CloudSave& s, const std::optional<Json>& activity) override {
    // The last word is the activity's type, "?" for an activity without a usable type, and "-" for
    // none, so a claim can be told from an upload.
    record("saveChanged " + s.id + " v" + std::to_string(s.latestVersion) + " " +
           (activity ? getOr<std::string>(*activity, "type", "?") : "-"));
  }
  void postChanged(const std::string& type, const Post& p, bool live) override {
    record(fmt::format("postChanged {} {} {} {}", type, p.id, p.kind, live ? "live" : "caught-up"));
  }

 private:
  // Every recorded call passes through here, and the notification wakes whichever wait is watching
  // the list. Callers must not hold mu_.
  void record(std::string c) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(c));
    }
    cv_.notify_all();
  }
  // Guards all the fields below except cv_, which waits on it: the loop's thread writes them while
  // the test's thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  LiveTarget target_;
  int64_t seq_;
  std::vector<std::string> calls_;
  std::map<std::string, std::vector<Post>> next_;
};

// Builds a "next" post. An empty pinnedAt, doneAt or deletedAt means that this never happened to
// the post. The tests write all times in one UTC form of fixed width, so their text order is also
// their time order.
Post post(std::string id, std::string createdAt, std::string pinnedAt = "", std::string doneAt = "",
          std::string deletedAt = "") {
  Post p;
  p.id = std::move(id);
  p.kind = "next";
  p.createdAt = std::move(createdAt);
  p.pinnedAt = std::move(pinnedAt);
  p.doneAt = std::move(doneAt);
  p.deletedAt = std::move(deletedAt);
  return p;
}

std::vector<std::string> ids(const std::vector<Post>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.id);
  return out;
}

// ---- pure parts ----

TEST(LiveNext, NextUpShowsOpenItemsPinnedFirstThenNewest) {
  // The first case has four open posts, one over the limit of 3: "a" drops out as the oldest
  // unpinned one, while "old" stays, and leads, because of its pin.
  struct Case {
    const char* name;
    std::vector<Post> list;
    std::vector<std::string> want;
  } cases[] = {
      {"pinned old item, two newer ones and a fourth",
       {post("old", "2024-01-01T00:00:00.000Z", "2024-03-01T00:00:00.000Z"), post("a", "2024-02-01T00:00:00.000Z"),
        post("c", "2024-02-03T00:00:00.000Z"), post("b", "2024-02-02T00:00:00.000Z")},
       {"old", "c", "b"}},
      {"done and deleted items never show",
       {post("done", "2024-05-01T00:00:00.000Z", "", "2024-05-02T00:00:00.000Z"),
        post("gone", "2024-05-03T00:00:00.000Z", "", "", "2024-05-04T00:00:00.000Z"),
        post("open", "2024-01-01T00:00:00.000Z")},
       {"open"}},
      {"equal times keep their order",
       {post("x", "2024-01-01T00:00:00.000Z"), post("y", "2024-01-01T00:00:00.000Z")},
       {"x", "y"}},
      {"nothing open", {post("done", "2024-05-01T00:00:00.000Z", "", "2024-05-02T00:00:00.000Z")}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(nextUp(c.list)), c.want) << c.name;
}

TEST(LiveNext, ANextPostEventReplacesItsEntry) {
  // Listed oldest first on purpose: the results below keep p1, p2, p3 in this order behind the
  // event's post, which shows that withNextPost() moves one entry and doesn't sort.
  std::vector<Post> list = {post("p1", "2024-01-01T00:00:00.000Z"), post("p2", "2024-01-02T00:00:00.000Z"),
                            post("p3", "2024-01-03T00:00:00.000Z")};
  struct Case {
    const char* name;
    Post event;
    std::vector<std::string> want;
  } cases[] = {
      {"a new post goes first", post("p4", "2024-01-04T00:00:00.000Z"), {"p4", "p1", "p2", "p3"}},
      {"a changed post moves first", post("p2", "2024-01-02T00:00:00.000Z", "2024-02-01T00:00:00.000Z"),
       {"p2", "p1", "p3"}},
      {"a deleted post leaves the list",
       post("p2", "2024-01-02T00:00:00.000Z", "", "", "2024-02-01T00:00:00.000Z"),
       {"p1", "p3"}},
      {"a done post stays (nextUp hides it)", post("p3", "2024-01-03T00:00:00.000Z", "", "2024-02-01T00:00:00.000Z"),
       {"p3", "p1", "p2"}},
  };
  for (const auto& c : cases) {
    auto got = withNextPost(list, c.event);
    EXPECT_EQ(ids(got), c.want) << c.name;
  }
  // The two functions in a row: the done p3 first moves to the front, then nextUp() hides it and
  // puts p2, the newer one, before p1.
  auto done = withNextPost(list, post("p3", "2024-01-03T00:00:00.000Z", "", "2024-02-01T00:00:00.000Z"));
  EXPECT_EQ(ids(nextUp(done)), (std::vector<std::string>{"p2", "p1"}));
}

TEST(LiveEvents, MessagesThatAreNotEventsAreSkipped) {
  // A null farmId must read as an empty one, and a member the program doesn't know, such as
  // "extra", must not make the event fail.
  auto ev = decodeLiveEvent(R"({"seq":12,"type":"post.created","farmId":null,"at":"2024-01-01T00:00:00.000Z",
                                "data":{"id":"p1"},"extra":true})");
  ASSERT_TRUE(ev) << ev.error().message;
  EXPECT_EQ(ev->seq, 12);
  EXPECT_EQ(ev->type, "post.created");
  EXPECT_EQ(ev->farmId, "");
  EXPECT_EQ(ev->data, (Json{{"id", "p1"}}));
  // The hub's hello has no farmId, at or data; missing members keep their defaults. A decoding
  // failure would give 0 here instead of 40.
  EXPECT_EQ(decodeLiveEvent(R"({"type":"hello","seq":40})").value_or(LiveEvent{}).seq, 40);
  // Valid JSON isn't enough: arrays and plain strings are refused, and a number given as text or
  // with a fraction is an error and not converted.
  for (const char* bad : {"pong", "", "[1,2]", "\"text\"", R"({"seq":"12","type":"x"})", R"({"seq":1.5})",
                          R"({"seq":3,"type":7})", R"({"seq":3,"farmId":["w"]})"}) {
    EXPECT_FALSE(decodeLiveEvent(bad)) << bad;
  }
}

TEST(LiveEvents, EachTypeHasItsEffectAndCountsOnce) {
  // An unfinished piece of JSON: it opens the data object and ends in a comma, so each case that
  // uses it adds the "activity" member and closes both data and the event.
  const std::string summary = R"({"summary":{"id":"w1","farmName":"Hill","latestVersion":4},)";
  struct Case {
    const char* name;
    std::string event;
    bool live;
    std::vector<std::string> want;  // calls after the event, feedSeq being 10 before it
  } cases[] = {
      {"group change", R"({"seq":11,"type":"group.updated","data":{"group":{"name":"Crew"}}})", true,
       {"advance 11", R"(groupUpdated {"group":{"name":"Crew"}})"}},
      {"discord", R"({"seq":11,"type":"discord.changed","data":{"by":"Ann","action":"on"}})", true,
       {"advance 11", R"(discordChanged {"by":"Ann","action":"on"})"}},
      {"details", R"({"seq":11,"type":"save.details","farmId":"w1","data":{"version":3}})", true,
       {"advance 11", "worldDetails w1"}},
      {"a new map", R"({"seq":11,"type":"save.map","farmId":"w1","data":{"farmId":"w1","version":3}})", true,
       {"advance 11", "worldDetails w1"}},
      {"details without a world", R"({"seq":11,"type":"save.details","farmId":null,"data":{}})", true, {"advance 11"}},
      {"character", R"({"seq":11,"type":"save.character","farmId":"w1","data":{"member":"m"}})", true,
       {"advance 11", "characterChanged w1"}},
      {"removal", R"({"seq":11,"type":"save.removed","farmId":"w1","data":{"farmName":"Hill","by":"Bo"}})", true,
       {"advance 11", "saveRemoved w1|Hill|Bo"}},
      {"removal with its data missing", R"({"seq":11,"type":"save.removed","farmId":"w1"})", true,
       {"advance 11", "saveRemoved w1||"}},
      {"removal with odd data", R"({"seq":11,"type":"save.removed","farmId":"w1","data":{"farmName":5}})", true,
       {"advance 11", "saveRemoved w1||"}},
      {"upload", R"({"seq":11,"type":"save.uploaded","farmId":"w1","data":)" + summary + R"("activity":{"type":"upload"}}})",
       true, {"advance 11", "saveChanged w1 v4 upload"}},
      {"claim: no activity", R"({"seq":11,"type":"save.claim","farmId":"w1","data":)" + summary + R"("activity":null}})",
       true, {"advance 11", "saveChanged w1 v4 -"}},
      {"save change without a summary id",
       R"({"seq":11,"type":"save.checkout","farmId":"w1","data":{"summary":{"farmName":"Hill"}}})", true,
       {"advance 11"}},
      {"save change whose data isn't an object", R"({"seq":11,"type":"save.uploaded","farmId":"w1","data":"junk"})",
       true, {"advance 11"}},
      {"post, live", R"({"seq":11,"type":"post.created","farmId":"w1","data":{"id":"p1","kind":"next"}})", true,
       {"advance 11", "postChanged post.created p1 next live"}},
      {"post, caught up", R"({"seq":11,"type":"post.updated","farmId":"w1","data":{"id":"p1","kind":"note"}})", false,
       {"advance 11", "postChanged post.updated p1 note caught-up"}},
      {"post without an id", R"({"seq":11,"type":"post.created","farmId":"w1","data":{"kind":"note"}})", true,
       {"advance 11"}},
      {"post that doesn't decode", R"({"seq":11,"type":"post.created","farmId":"w1","data":[1]})", true,
       {"advance 11"}},
      {"unknown type", R"({"seq":11,"type":"farm.exploded","data":{}})", true, {"advance 11"}},
      {"number already applied", R"({"seq":10,"type":"post.created","data":{"id":"p1"}})", true, {}},
      {"older number", R"({"seq":4,"type":"group.updated","data":{}})", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink for each case, already at number 10, so 11 is new, 10 is a repeat and 4 is old.
    RecordingSink sink({}, 10);
    auto ev = decodeLiveEvent(c.event);
    ASSERT_TRUE(ev) << ev.error().message;
    applyEvent(sink, *ev, c.live);
    // The whole list must match, so an effect that isn't expected fails the case just as a missing
    // one does.
    EXPECT_THAT(sink.calls(), ElementsAreArray(c.want));
    // An event with an unknown type or unusable data still moves the number to 11, so it counts as
    // dealt with. Numbers 10 and 4 leave it at 10.
    EXPECT_EQ(sink.seq(), std::max<int64_t>(10, ev->seq));
  }
}

TEST(LiveEvents, SocketAddresses) {
  struct Case {
    const char *server, *want;
  } cases[] = {
      {"http://127.0.0.1:8787", "ws://127.0.0.1:8787/api/live"},
      {"https://crew.example.workers.dev/", "wss://crew.example.workers.dev/api/live"},
      {"HTTPS://crew.example//", "wss://crew.example/api/live"},
  };
  // The scheme is matched in either case, and trailing slashes are dropped before the path is
  // added, so that no "//api/live" comes out.
  for (const auto& c : cases) EXPECT_EQ(liveURL(c.server).value_or("(error)"), c.want) << c.server;
  // An empty address, a scheme other than http or https, and a missing scheme are errors; none is
  // guessed at.
  for (const char* bad : {"", "ftp://x", "crew.example"}) EXPECT_FALSE(liveURL(bad)) << bad;
}

// ---- across the wire ----

// Forwards TCP connections to a port on 127.0.0.1; can cut all of them at
// once and turn new ones away (accepted, then closed at once).
class Forwarder {
 public:
  explicit Forwarder(int targetPort) : target_(targetPort) {
    listen_ = listenLoopback(64, port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    // Started last, because run() uses the listening socket and the wake pipe from its first round
    // on.
    thread_ = std::jthread([this] { run(); });
  }
  ~Forwarder() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    // The flag is set before the poke, so the thread that wakes up is sure to see it.
    poke();
    // Joined before the descriptors below are closed, since run() polls them until it returns. It
    // drops the remaining connections itself.
    thread_.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Affects new connections only; those already open go on until sever(). A test that wants the
  // server out of reach calls refuse(true) first, or the loop could reconnect between the two
  // calls.
  void refuse(bool on) {
    std::lock_guard lock(mu_);
    refusing_ = on;
  }
  // Cuts every open connection; returns once they are closed.
  void sever() {
    std::unique_lock lock(mu_);
    // Takes a number for this request: severs_ counts the cuts asked for, severed_ those carried
    // out. With both at 0, this call waits for severed_ to reach 1.
    int want = ++severs_;
    poke();
    // Waiting releases mu_, which run() needs to do the cut. The test is >= because one round may
    // answer several requests.
    cv_.wait(lock, [&] { return severed_ >= want; });
  }
  // The arrival time of each connection, turned away or not, which lets a test measure the waits
  // between attempts.
  std::vector<Clock::time_point> accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  // The byte only wakes poll(); what to do is read from the flags under mu_, so several pokes may
  // be taken as one.
  void poke() { (void)!::write(wake_[1], "x", 1); }

  void run() {
    // Used by this thread alone, so it needs no lock.
    std::vector<std::pair<int, int>> pairs;  // client side, server side
    auto drop = [](std::pair<int, int> p) {
      ::shutdown(p.first, SHUT_RDWR);
      ::shutdown(p.second, SHUT_RDWR);
      ::close(p.first);
      ::close(p.second);
    };
    for (;;) {
      // Rebuilt each round in a fixed layout: the listener at 0, the wake pipe at 1, then two
      // entries per pair. The code below finds a pair's entries by its index.
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto [a, b] : pairs) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      // No time limit: the thread sleeps until a socket or the pipe has something. An interrupted
      // poll is simply started again.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[1].revents) {
        char buf[64];
        (void)!::read(wake_[0], buf, sizeof buf);
        // Held while the connections are dropped, so sever() can't return before they are closed.
        std::lock_guard lock(mu_);
        if (quit_) {
          for (auto p : pairs) drop(p);
          return;
        }
        if (severed_ < severs_) {
          for (auto p : pairs) drop(p);
          pairs.clear();
          // Catches up with every request made so far, even when several pokes were read together.
          severed_ = severs_;
          cv_.notify_all();
        }
        // After a cut, fds still lists closed descriptors, so the round ends here. Data or a new
        // connection that was waiting is reported again by the next poll().
        continue;
      }
      std::vector<std::pair<int, int>> keep;
      for (size_t i = 0; i < pairs.size(); ++i) {
        // Pair 0 has entries 2 and 3, pair 1 has 4 and 5. This needs pairs to stay unchanged
        // during the loop, so the survivors are gathered in keep.
        const pollfd& pa = fds[2 + 2 * i];
        const pollfd& pb = fds[3 + 2 * i];
        // Any event counts, as poll() also reports hang-ups and errors nobody asked for; the read
        // in pump() then fails and the pair goes. When one side ends, both are closed.
        bool ok = (!pa.revents || pump(pa.fd, pairs[i].second)) && (!pb.revents || pump(pb.fd, pairs[i].first));
        if (ok) {
          keep.push_back(pairs[i]);
        } else {
          drop(pairs[i]);
        }
      }
      pairs = std::move(keep);
      // New connections are taken after the pairs have been served, because a pair added earlier
      // would have no entries in this round's fds.
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          bool refusing;
          {
            std::lock_guard lock(mu_);
            // Noted before the decision to refuse, so attempts that are turned away are counted
            // too.
            accepted_.push_back(Clock::now());
            refusing = refusing_;
          }
          // A refused connection and a target that can't be reached end alike: the client is
          // accepted, then closed at once.
          int s = refusing ? -1 : connectTarget();
          if (s < 0) {
            ::close(c);
          } else {
            pairs.emplace_back(c, s);
          }
        }
      }
    }
  }

  int connectTarget() const {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }

  // Moves one bufferful, at most 65536 bytes, from one socket to the other. Whatever is left makes
  // the next poll() report the socket again. False means that the connection is over.
  static bool pump(int from, int to) {
    char buf[65536];
    ssize_t n = ::read(from, buf, sizeof buf);
    // 0 is the other side's orderly end, a negative number an error; the pair is dropped for both.
    if (n <= 0) return false;
    // A write may take only part of the data, so it is repeated from off until all n bytes are
    // gone.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  // Guards the flags, the two counters and accepted_; the pairs and descriptors need no guarding.
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false, refusing_ = false;
  int severs_ = 0, severed_ = 0;
  std::vector<Clock::time_point> accepted_;
  std::jthread thread_;
};

// The loop on its own thread, stopped and joined at the end of the scope.
struct Running {
  Running(LiveSink& sink, LiveTimings t) : thread([&sink, t, this](std::stop_token st) { runLive(sink, wake, st, t); }) {}
  // Declared before the thread, and so built before it and destroyed after it: the thread's
  // destructor asks for the stop and joins while wake still exists. The sink is only referred to,
  // so it must be declared before the Running.
  OneSlot wake;
  std::jthread thread;
};

// Short waits, a fast pinger; time limits that never fire in a healthy test.
LiveTimings quick() {
  LiveTimings t;
  t.firstDelay = 50ms;
  t.maxDelay = 200ms;
  t.noAddressWait = 50ms;
  // Left long while the other waits are short: a second hello soon after "unsupported" can then
  // come only from a wake.
  t.unsupportedWait = 60s;
  t.openLimit = 10s;
  t.readLimit = 30s;
  t.pingEvery = 100ms;
  t.httpLimit = 30s;
  return t;
}

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

class LiveWire : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = TestServer::shared(TAMSELL_SOURCE_DIR, &why);
    // A fatal failure in SetUp keeps the test body from running, so the bodies use server_ without
    // checking it.
    ASSERT_NE(server_, nullptr) << "no group server: " << why;
  }
  // Another member's client.
  API api() const { return API(server_->url(), server_->token()); }
  LiveTarget direct() const { return {server_->url(), server_->token(), false, false}; }
  // The hub's highest event number now.
  int64_t hubSeq() const {
    // Asks for the events after 2^50, a number far above the hub's own. The hub answers such a
    // question with a reset and its real number, so no events need to be read.
    auto c = fetchChanges(api(), int64_t{1} << 50);
    EXPECT_TRUE(c && c->reset);
    return c ? c->seq : -1;
  }
  // Random ids keep the worlds of different tests apart on the server they share.
  static std::string world() { return "w_" + randomID(10); }
  // Uploads a small made-up save on top of version base, 0 for a new world. The hash and the
  // contents are made from base, so uploads on different versions differ.
  Status upload(const std::string& id, int64_t base) const {
    UploadInfo u;
    u.save.FarmName = "Hill Farm";
    u.save.Year = 1;
    u.save.Season = "spring";
    u.save.Day = 3;
    u.uploadedBy = "Bo";
    u.hash = "h" + std::to_string(base);
    u.game = "stardew";
    BytesReaderAt r("zip " + std::to_string(base));
    auto s = api().upload(id, base, false, r, static_cast<int64_t>(r.bytes().size()), u);
    if (!s) return fail(s.error());
    return ok();
  }
  // The calls from index `from` on that are applied events or their effects.
  static std::vector<std::string> effects(const std::vector<std::string>& calls, size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < calls.size(); ++i) {
      // Leaves out the connection's own calls. A failed loadInfo is recorded with its error text,
      // doesn't equal "loadInfo", and so stays in and upsets the comparison.
      if (!calls[i].starts_with("live ") && !calls[i].starts_with("setFeatures") && calls[i] != "loadInfo") {
        out.push_back(calls[i]);
      }
    }
    return out;
  }
  TestServer* server_ = nullptr;
};

TEST_F(LiveWire, AJoinedGroupStartsAtTheHubsNumberThenFollowsIt) {
  std::string w = world();
  auto first = api().createPost(w, "next", "Ann", "build a barn");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(api().createPost(w, "note", "Ann", "nice weather"));
  // Read after both posts were made, so they count as past: they must not arrive as events, and
  // the "next" post can show up only through setNext.
  int64_t at = hubSeq();

  // Number 0 means that nothing was followed before. The loop takes over the hub's number without
  // a feedReset, unlike the two tests that start over.
  RecordingSink sink(direct(), 0);
  Running loop(sink, quick());
  int connected = sink.waitFor("live connected 1 0");
  ASSERT_GE(connected, 0) << ::testing::PrintToString(sink.calls());
  EXPECT_EQ(sink.seq(), at);
  auto calls = sink.calls();
  // Cuts off whatever was recorded after the connection stood, since the loop goes on running.
  calls.resize(static_cast<size_t>(connected) + 1);
  EXPECT_THAT(calls, ElementsAre(AllOf(StartsWith("setFeatures "), HasSubstr("live"), HasSubstr("group")), "loadInfo", "live connecting 1 0",
                                 fmt::format("setFeedSeq {}", at), HasSubstr(" " + w + ":" + (*first)["id"].get<std::string>() + ","),
                                 "refreshListing", "live connected 1 0"));

  // Changes made by another member arrive at once, each applied once and in order.
  std::string save = world();
  auto t0 = Clock::now();
  auto p = createPost(api(), w, "update", "Bo", "moved the chickens");
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_GE(sink.waitFor("postChanged post.created " + p->id + " update live", connected), 0);
  EXPECT_LT(Clock::now() - t0, 1s);

  ASSERT_TRUE(upload(save, 0));
  ASSERT_TRUE(api().claim(save, "Bo", "1"));
  ASSERT_TRUE(api().putCharacter(save, "m1", "Bo", Json{{"name", "Zed"}}));
  ASSERT_TRUE(api().patchGroup(Json{{"by", "Bo"}, {"name", "Crew " + randomID(6)}}));  // a change: a new name
  ASSERT_TRUE(api().removeSave(save, "Bo"));
  int64_t end = hubSeq();
  ASSERT_GE(sink.waitFor(fmt::format("advance {}", end), connected), 0) << ::testing::PrintToString(sink.calls());

  // Six changes make one event each. If at is 40, the numbers run from 41 for the post to 46 for
  // the removal, and each "advance" comes right before its effect.
  std::vector<Matcher<std::string>> want;
  for (int64_t s = at + 1; s <= end; ++s) {
    want.push_back(fmt::format("advance {}", s));
    if (s == at + 1) want.push_back("postChanged post.created " + p->id + " update live");
    if (s == at + 2) want.push_back("saveChanged " + save + " v1 upload");
    // A claim makes no new version and carries no activity, hence v1 again and "-".
    if (s == at + 3) want.push_back("saveChanged " + save + " v1 -");
    if (s == at + 4) want.push_back("characterChanged " + save);
    if (s == at + 5) want.push_back(HasSubstr("groupUpdated {\"group\":"));
    if (s == at + 6) want.push_back("saveRemoved " + save + "|Hill Farm|Bo");
  }
  // Guards the list above: another event on the hub in the meantime would shift every number after
  // it.
  ASSERT_EQ(end, at + 6);
  auto got = effects(sink.calls(), static_cast<size_t>(connected) + 1);
  EXPECT_THAT(got, ElementsAreArray(want)) << ::testing::PrintToString(got);
}

TEST_F(LiveWire, CatchesUpOnceAfterTheConnectionIsCut) {
  Forwarder fwd(portOf(server_->url()));
  std::string w = world();
  // Starts at the hub's present number, so the first connection has nothing to catch up on.
  RecordingSink sink({fwd.url(), server_->token(), false, false}, hubSeq());
  Running loop(sink, quick());
  ASSERT_GE(sink.waitFor("live connected 1 0"), 0);

  fwd.refuse(true);
  fwd.sever();
  ASSERT_GE(sink.waitFor("live offline 1 0"), 0);
  // "live connected 1 0" is already in the list, so later waits look only from this index on.
  size_t mark = sink.calls().size();
  int64_t before = sink.seq();
  std::vector<Post> made;
  for (const char* body : {"feed the cows", "fix the fence", "plant melons"}) {
    // Made through api(), which goes straight to the server and not through the forwarder.
    made.push_back(createPost(api(), w, "next", "Ann", body).value());
  }
  ASSERT_TRUE(updatePost(api(), made[0].id, "Bo", {.done = true}));
  int64_t hub = hubSeq();
  // Three posts and one update make four events.
  ASSERT_EQ(hub, before + 4);
  // Nothing arrives while the server can't be reached.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink.seq(), before);

  fwd.refuse(false);
  // Ends the retry wait that is running, so the reconnection needn't wait for it.
  loop.wake.notify();
  int connected = sink.waitFor("live connected 1 0", mark);
  ASSERT_GE(connected, 0) << ::testing::PrintToString(sink.calls());
  auto got = effects(sink.calls(), mark);
  // Four events with two calls each, then setNext and refreshListing, make ten. The size is
  // checked first because resize() would fill a shorter list with empty strings.
  ASSERT_GE(got.size(), 10u) << ::testing::PrintToString(got);
  got.resize(10);
  EXPECT_THAT(got, ElementsAre(fmt::format("advance {}", before + 1), "postChanged post.created " + made[0].id + " next caught-up",
                               fmt::format("advance {}", before + 2), "postChanged post.created " + made[1].id + " next caught-up",
                               fmt::format("advance {}", before + 3), "postChanged post.created " + made[2].id + " next caught-up",
                               fmt::format("advance {}", before + 4), "postChanged post.updated " + made[0].id + " next caught-up",
                               HasSubstr("setNext"), "refreshListing"));
  // The "next up" items of the world: the three posts, newest open ones first, the done one last.
  auto next = sink.next();
  // The done post is handed over as well; hiding it is left to nextUp().
  EXPECT_THAT(ids(next[w]), ElementsAre(made[2].id, made[1].id, made[0].id));
  EXPECT_EQ(sink.seq(), hub);
  EXPECT_EQ(sink.calls().back(), "live connected 1 0") << "nothing applied twice after the catch-up";
}

TEST_F(LiveWire, StartsOverWhenTooManyEventsWereMissed) {
  Forwarder fwd(portOf(server_->url()));
  RecordingSink sink({fwd.url(), server_->token(), false, false}, hubSeq());
  Running loop(sink, quick());
  ASSERT_GE(sink.waitFor("live connected 1 0"), 0);
  fwd.refuse(true);
  fwd.sever();
  ASSERT_GE(sink.waitFor("live offline 1 0"), 0);
  size_t mark = sink.calls().size();

  // 1,001 events: one more than a catch-up answers.
  std::string w = world();
  auto made = createPost(api(), w, "next", "Ann", "count the sheep").value();
  std::atomic<int> failed = 0;
  {
    // The block ends by joining the four threads, so failed and the hub's number are read only
    // after all updates are through.
    std::vector<std::jthread> makers;
    for (int m = 0; m < 4; ++m) {
      makers.emplace_back([&, m] {
        // Thread m takes m, m + 4, m + 8 and so on: 250 updates each, 1,000 in all, which with the
        // post itself makes 1,001.
        for (int i = m; i < 1000; i += 4) {
          if (!api().updatePost(made.id, "Ann", Json::object())) ++failed;
        }
      });
    }
  }
  // One failed update would bring the count down to what a catch-up still answers, and nothing
  // would start over.
  ASSERT_EQ(failed.load(), 0);
  int64_t hub = hubSeq();

  fwd.refuse(false);
  loop.wake.notify();
  int connected = sink.waitFor("live connected 1 0", mark, 30s);
  ASSERT_GE(connected, 0);
  // No "advance" at all: the missed events aren't applied one by one. The number jumps to the
  // hub's, the lists are loaded afresh, and feedReset comes last.
  EXPECT_THAT(effects(sink.calls(), mark),
              ElementsAre(fmt::format("setFeedSeq {}", hub), HasSubstr(" " + w + ":" + made.id + ","), "refreshListing",
                          "feedReset"));
  EXPECT_EQ(sink.seq(), hub);
}

TEST_F(LiveWire, StartsOverWhenTheHubIsBehind) {
  int64_t hub = hubSeq();
  // Without starting over, advance() would drop the hub's next 500 events as already applied.
  RecordingSink sink(direct(), hub + 500);  // followed another hub, or this one before it was replaced
  Running loop(sink, quick());
  int connected = sink.waitFor("live connected 1 0");
  ASSERT_GE(connected, 0);
  auto calls = sink.calls();
  EXPECT_THAT(effects(calls, 0), ElementsAre(fmt::format("setFeedSeq {}", hub), HasSubstr("setNext"),
                                             "refreshListing", "feedReset"));
  EXPECT_EQ(sink.seq(), hub);
}

TEST_F(LiveWire, WaitsLongerWhileTheServerIsDownAndBrieflyAfterABreak) {
  constexpr auto u = 100ms;
  LiveTimings t = quick();
  t.firstDelay = u;
  // The waits double from 1 unit to 2 and 4, then stay at 4, so the fourth wait shows the upper
  // limit.
  t.maxDelay = 4 * u;
  Forwarder fwd(portOf(server_->url()));
  // Refusing before the loop starts makes the very first hello fail, so the waits are counted from
  // the beginning.
  fwd.refuse(true);
  RecordingSink sink({fwd.url(), server_->token(), false, false}, hubSeq());
  Running loop(sink, t);

  // Hellos at 0, then after 1, 2, 4 and 4 units.
  const milliseconds waits[] = {u, 2 * u, 4 * u, 4 * u};
  auto deadline = Clock::now() + 20s;
  while (fwd.accepted().size() < 5 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  fwd.refuse(false);
  auto at = fwd.accepted();
  // Five arrivals give the four gaps checked below.
  ASSERT_GE(at.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    auto gap = std::chrono::duration_cast<milliseconds>(at[i + 1] - at[i]);
    EXPECT_GE(gap, waits[i] - 5ms) << "wait " << i;
    // For the 100 ms wait the bound is 190 ms, for the 400 ms wait 760 ms.
    EXPECT_LT(gap, waits[i] * 19 / 10) << "wait " << i;  // well short of the next doubling
  }
  EXPECT_EQ(sink.calls().front(), "live offline 0 0") << "a failed hello keeps the flags as they were";

  // Connected, then cut: the next hello comes one unit later, not four.
  int connected = sink.waitFor("live connected 1 0");
  ASSERT_GE(connected, 0);
  // The number of connections so far is also the index of the first one after the cut.
  size_t seen = fwd.accepted().size();
  // Taken before the cut and not after it, so the measured gap can't come out shorter than the
  // real wait.
  auto cut = Clock::now();
  fwd.sever();
  deadline = Clock::now() + 20s;
  while (fwd.accepted().size() <= seen && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GT(fwd.accepted().size(), seen);
  auto gap = std::chrono::duration_cast<milliseconds>(fwd.accepted()[seen] - cut);
  EXPECT_GE(gap, u - 5ms);
  // Under 200 ms, where the delay reached earlier was 400 ms: a session that got its hello brings
  // the delay back to the first one.
  EXPECT_LT(gap, 2 * u);
  EXPECT_GE(sink.waitFor("live connected 1 0", static_cast<size_t>(connected) + 1), 0);
}

// ---- servers that answer the hello differently ----

class StandInServer {
 public:
  // Answers the hello with one fixed status and body, and the group record with a bare id. It has
  // no other route, so an attempt to open the live socket is answered with an error.
  StandInServer(int status, std::string body) {
    srv_.Get("/api/hello", [this, status, body](const httplib::Request&, httplib::Response& res) {
      ++hellos;
      res.status = status;
      res.set_content(body, "application/json");
    });
    srv_.Get("/api/group", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":"grp_1"})", "application/json");
    });
    // The port is known before the thread starts, so url() can be used as soon as the object is
    // built.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~StandInServer() {
    // Makes listen_after_bind() return; the join would wait forever without it.
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> hellos = 0;

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

TEST(LiveLoop, WhatTheHelloDecides) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::vector<std::string> want;  // the first calls
  } cases[] = {
      {"no live feature", 200, R"({"ok":true,"features":["feed","games"]})",
       {"setFeatures feed,games", "live unsupported 0 1"}},
      {"hello fails: flags unchanged", 500, R"({"error":"boom"})", {"live offline 1 1", "live offline 1 1"}},
      {"live listed but no socket", 200, R"({"ok":true,"features":["live","group"]})",
       {"setFeatures live,group", "loadInfo", "live connecting 1 0", "live offline 1 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer server(c.status, c.body);
    // Both flags start as true, so each case shows which ones the hello changes: a failed hello
    // keeps 1 1, a server without "live" gives 0 1, and one with it gives 1 0.
    RecordingSink sink({server.url(), "TOKEN234", true, true});
    Running loop(sink, quick());
    ASSERT_TRUE(sink.waitCount(c.want.size(), 10s)) << ::testing::PrintToString(sink.calls());
    auto calls = sink.calls();
    // The loop keeps retrying, so only the first calls are compared.
    calls.resize(c.want.size());
    EXPECT_THAT(calls, ElementsAreArray(c.want));
  }
}

TEST(LiveLoop, AnOutdatedServerIsAskedAgainOnlyWhenWoken) {
  StandInServer server(200, R"({"ok":true,"features":["feed"]})");
  // With no address the loop reports offline and sends no hello, so the server's count starts with
  // the address set below.
  RecordingSink sink;  // no address yet
  Running loop(sink, quick());
  ASSERT_GE(sink.waitFor("live offline 0 0"), 0);
  sink.setTarget({server.url(), "TOKEN234", true, false});  // taken up after the short wait
  ASSERT_GE(sink.waitFor("live unsupported 0 1"), 0);
  std::this_thread::sleep_for(400ms);  // many times the retry delay: no second hello
  EXPECT_EQ(server.hellos.load(), 1);
  loop.wake.notify();
  auto deadline = Clock::now() + 10s;
  while (server.hellos.load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.hellos.load(), 2);
}

// A call the server never answers doesn't hold up the loop's stop; the
// cancelled call changes nothing more.
TEST(LiveLoop, AStopEndsACallTheServerNeverAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // to the first requests; the one after them hangs
    std::vector<std::string> want;     // the calls
  } cases[] = {
      {"the hello", {}, {}},
      {"the group record",
       {httpAnswer(200, R"({"ok":true,"features":["group","live"]})")},
       {"setFeatures group,live", "loadInfo failed: the request was cancelled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallServer server(c.replies);
    RecordingSink sink({server.url(), "TOKEN234", true, false});
    OneSlot wake;
    LiveTimings t = quick();
    // Far longer than the second allowed below, so only the stop can end the call in time.
    t.httpLimit = 60s;
    // The stop is asked for once one request more than the prepared replies has arrived: with one
    // reply, that is the second request, the one left hanging.
    auto took = timeToStop([&] { return server.requests().size() > c.replies.size(); },
                           [&](std::stop_token st) { runLive(sink, wake, st, t); });
    ASSERT_TRUE(took) << "the call never reached the server";
    EXPECT_LT(*took, 1s);
    // A stopped hello records nothing, not even "live offline". A stopped group record leaves only
    // the sink's own failure line, and no "live connecting" follows.
    EXPECT_THAT(sink.calls(), ElementsAreArray(c.want));
  }
}

}  // namespace
}  // namespace tamsell::group
