// Desktop notifications: a world that needs a decision, a friend's new version
// of a world this user plays, the user's own save reaching the group just
// after the game was quit, a friend's feed post, and a note prompt after a
// play session. Clicking one opens the main window at the world.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"
#include "engine/view.h"
#include "group/feed.h"

namespace tamsell::shell {

struct Notification {
  std::string id;       // "tamsell-<save>-<nanoseconds>"
  std::string title;
  std::string body;
  std::string section;  // where a click opens the main window
};

// The desktop's notification server.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual Status requestPermission() = 0;
  virtual Status send(const Notification& n) = 0;
};

class Notifier {
 public:
  // ns may be null (no notification server): the bookkeeping runs, nothing is sent.
  Notifier(NotificationService* ns, std::function<void(const std::string& section)> open,
           std::function<Time()> now = [] { return Clock::now(); });

  void requestPermission();
  void observe(const engine::View& v);
  void postAdded(const std::string& groupId, const std::string& farmName, const group::Post& post,
                 const engine::View& v);
  void sessionEnded(const std::string& groupId, const std::string& saveId, const std::string& farmName,
                    const engine::View& v);
  // A click on a notification whose data carried this section.
  void clicked(const std::string& section);

 private:
  void send(const std::string& groupId, const std::string& saveId, const std::string& title, std::string body,
            const engine::View& v);
  void sendTo(const std::string& section, const std::string& saveId, const std::string& title,
              const std::string& body);

  NotificationService* ns_;
  std::function<void(const std::string&)> open_;
  std::function<Time()> now_;
  std::mutex mu_;
  std::map<std::string, bool> primed_;
  std::map<std::string, int64_t> versions_;
  std::map<std::string, std::string> statuses_;
  Time gameSeen_{};
  std::once_flag asked_;
};

}  // namespace tamsell::shell
