/*
 * Compares each engine view with what the previous one showed and turns the differences into
 * desktop notifications. observe keeps the remembered versions, statuses and loaded groups under
 * one mutex; postAdded and sessionEnded report single events and touch none of that state.
 * Everything sent passes through sendTo, which attaches a section string, and clicked hands such a
 * string to the opener. observe holds the mutex while it sends, so a notification service must not
 * call back into observe from its send.
 */
#include "shell/notify.h"

#include "base/log.h"

namespace tamsell::shell {

namespace {

std::string groupName(const engine::View& v, const std::string& groupId) {
  for (const auto& g : v.groups) {
    if (g.id == groupId) return g.name;
  }
  return "";
}

// The pointer is into v's own list and is good only as long as v is.
const engine::GroupView* groupOf(const engine::View& v, const std::string& groupId) {
  for (const auto& g : v.groups) {
    if (g.id == groupId) return &g;
  }
  return nullptr;
}

std::string section(const std::string& groupId, const std::string& saveId) {
  return "group:" + groupId + "/farm:" + saveId;
}

// The first line of a post, at most 120 code points (117 and "…" when longer).
std::string firstLine(const std::string& body) {
  // Blanks are trimmed before the cut at the line break, so a post that opens with empty lines
  // still yields its first line of text.
  size_t from = body.find_first_not_of(" \t\r\n");
  if (from == std::string::npos) return "";
  size_t to = body.find_last_not_of(" \t\r\n");
  std::string line = body.substr(from, to - from + 1);
  if (size_t nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t points = 0, cut = std::string::npos;
  for (size_t i = 0; i < line.size(); i++) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and aren't counted, so cut lands where
    // the 118th code point starts and never splits one. 120 points stay whole; 121 become 117 and
    // "…".
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (points == 117) cut = i;
    points++;
  }
  if (points > 120) line = line.substr(0, cut) + "…";
  return line;
}

std::string capitalised(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Notifier::Notifier(NotificationService* ns, std::function<void(const std::string&)> open, std::function<Time()> now)
    : ns_(ns), open_(std::move(open)), now_(std::move(now)) {}

void Notifier::requestPermission() {
  if (!ns_) return;
  // Asked once per Notifier, even when the answer is a refusal.
  std::call_once(asked_, [this] {
    if (auto st = ns_->requestPermission(); !st) logf("notifications not allowed: {}", st.error().message);
  });
}

void Notifier::observe(const engine::View& v) {
  std::lock_guard lock(mu_);
  Time now = now_();
  if (v.gameRunning) gameSeen_ = now;
  std::map<std::string, bool> wasPrimed;
  for (const auto& g : v.groups) {
    // Keeps the state from before this view: the view in which a group's list first loads only
    // records its versions, and notifications start with the next. A group that stops being loaded
    // goes through the same silent step again.
    wasPrimed[g.id] = primed_[g.id];
    primed_[g.id] = g.cloudLoaded;
    if (g.cloudLoaded && !wasPrimed[g.id]) logf("group {}: listed; its changes are notified from now on", g.id);
  }
  for (const auto& s : v.saves) {
    std::string key = s.groupId + "/" + s.id;
    int64_t latest = s.cloud ? s.cloud->latestVersion : 0;
    int64_t prevVersion = versions_.count(key) ? versions_[key] : 0;
    std::string prevStatus = statuses_.count(key) ? statuses_[key] : "";
    // Recorded before the checks below, so a change passed over while its group is muted isn't
    // announced after unmuting: 3 to 4 while muted is stored as 4, and the next view shows no
    // difference.
    versions_[key] = latest;
    statuses_[key] = s.status;

    const engine::GroupView* g = groupOf(v, s.groupId);
    if (!wasPrimed[s.groupId] || !v.notifications || !v.onboarded || (g && g->muted)) continue;
    // Only the change into "conflict" notifies, not each view that still shows it.
    if (s.status == "conflict" && prevStatus != "conflict") {
      send(s.groupId, s.id, s.farmName + " needs a decision",
           "Two of you played it since the last save. Choose which version to keep.", v);
      continue;
    }
    // A save going from 0 to 1 is silent, since no earlier version was known; 3 to 5 gives one
    // notification, for version 5.
    if (!(prevVersion > 0 && prevVersion < latest) || !s.cloud || !s.cloud->latest) continue;
    const group::VersionInfo& ver = *s.cloud->latest;
    std::string date = !ver.season.empty() ? capitalised(ver.season) + " " + std::to_string(ver.day) : ver.label;
    if (ver.uploadedBy != v.userName) {
      // Someone else's version matters only for a save that is on this computer or tracked.
      if (!s.hasLocal && !s.tracked) continue;
      send(s.groupId, s.id, ver.uploadedBy + " saved " + s.farmName,
           date.empty() ? "It's ready when you want to play." : date + ". It's ready when you want to play.", v);
    } else if (!v.gameRunning && gameSeen_ != Time{} && now - gameSeen_ < std::chrono::seconds(120)) {
      // The user's own save is announced only within two minutes of the game last being seen
      // running: 90 seconds after is told, 120 is not. A default gameSeen_ means no game was seen
      // yet.
      send(s.groupId, s.id, s.farmName + " saved", date.empty() ? "Saved for the group." : date + " is saved for the group.",
           v);
    }
  }
}

void Notifier::postAdded(const std::string& groupId, const std::string& farmName, const group::Post& post,
                         const engine::View& v) {
  // Unlike observe, this looks at neither the notifications setting nor the group's mute.
  std::string body = firstLine(post.body);
  if (v.groups.size() >= 2) body += " · " + groupName(v, groupId);
  sendTo(section(groupId, post.farmId), post.farmId, post.author + " on " + farmName, body);
}

void Notifier::sessionEnded(const std::string& groupId, const std::string& saveId, const std::string& farmName,
                            const engine::View& v) {
  std::string body = "Say what you did on " + farmName + " and what's next.";
  if (v.groups.size() >= 2) body += " · " + groupName(v, groupId);
  // The query after the section sets this click apart from one that just opens the save.
  sendTo(section(groupId, saveId) + "?compose=update", saveId, "Leave a note for your group?", body);
}

void Notifier::clicked(const std::string& sec) {
  if (!sec.empty() && open_) open_(sec);
}

void Notifier::send(const std::string& groupId, const std::string& saveId, const std::string& title, std::string body,
                    const engine::View& v) {
  if (v.groups.size() >= 2) body += " · " + groupName(v, groupId);
  sendTo(section(groupId, saveId), saveId, title, body);
}

void Notifier::sendTo(const std::string& sec, const std::string& saveId, const std::string& title,
                      const std::string& body) {
  if (!ns_) return;
  // The time in the ID keeps notifications for the same save apart. It comes from the real clock,
  // not from now_.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  Notification n{fmt::format("tamsell-{}-{}", saveId, ns), title, body, sec};
  // A failure is only logged; observe has already stored the new version or status, so the same
  // change isn't sent again.
  if (auto st = ns_->send(n); !st) logf("notification failed: {}", st.error().message);
}

}  // namespace tamsell::shell
