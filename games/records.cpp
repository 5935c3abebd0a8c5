/*
 * Holds save files as bytes in memory or as paths on disk, and turns the game records into JSON
 * and, for farmers and save info, back again. Bytes loads a path once and keeps the result, while
 * Open streams from disk until that has happened and reads the kept bytes afterwards. One mutex
 * per File guards loading, so the data, its size and the loaded flag change together. The JSON
 * writers build on one another: the one for world details calls the helpers for farmers, optional
 * lists and counts.
 */
#include "games/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace tamsell::games {

// Nothing is opened or checked here. The size is the caller's word and holds until Bytes reads the
// file and puts the real length in its place; a missing file shows up only as an error from Bytes
// or Open.
std::shared_ptr<File> File::onDisk(fs::path path, int64_t size) {
  auto f = std::shared_ptr<File>(new File());
  f->path_ = std::move(path);
  f->size_ = size;
  return f;
}

std::shared_ptr<File> File::inMemory(std::string data) {
  auto f = std::shared_ptr<File>(new File());
  // The size is taken before the move, since a moved-from string has no dependable length.
  f->size_ = static_cast<int64_t>(data.size());
  f->data_ = std::move(data);
  // Marks the bytes as present, so Bytes and Open go straight to memory; the path stays empty.
  f->loaded_ = true;
  return f;
}

// Locks because a first Bytes call on another thread may be replacing the size.
int64_t File::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

// Loads on the first call and hands out the same bytes afterwards. The view points into this File,
// so the caller must keep the shared pointer for as long as the view is used. A failed read leaves
// the File unloaded, and the next call tries again.
Result<std::string_view> File::Bytes() {
  std::lock_guard lock(mu_);
  if (!loaded_ && !path_.empty()) {
    auto data = readFile(path_);
    if (!data) return fail(data.error());
    data_ = std::move(*data);
    size_ = static_cast<int64_t>(data_.size());
    loaded_ = true;
  }
  return std::string_view(data_);
}

namespace {

// Owns the descriptor it is given and closes it on destruction, so nothing else may close it. The
// path serves only the error text.
class FdReader : public Reader {
 public:
  FdReader(int fd, fs::path p) : fd_(fd), path_(std::move(p)) {}
  ~FdReader() override { ::close(fd_); }
  // Gives what one system call delivers, which may be fewer than n bytes; for a nonzero n, 0 means
  // the end of the file. A call interrupted by a signal is repeated rather than reported.
  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return fail(ioError("read", path_, errno));
    }
  }

 private:
  int fd_;
  fs::path path_;
};

// Reads from memory owned by the File (kept alive by the shared pointer).
class MemReader : public Reader {
 public:
  MemReader(std::shared_ptr<File> owner, std::string_view data) : owner_(std::move(owner)), data_(data) {}
  Result<size_t> read(char* buf, size_t n) override {
    // pos_ never passes the end, so the subtraction cannot wrap. At the end k is 0, the same
    // signal FdReader gives.
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::shared_ptr<File> owner_;
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<Reader>> File::Open() {
  std::unique_lock lock(mu_);
  // Streaming leaves the File unloaded: the bytes are not kept, and each Open before a successful
  // Bytes call gets its own descriptor, starting at the beginning.
  if (!loaded_ && !path_.empty()) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(ioError("open", path_, errno));
    return std::unique_ptr<Reader>(new FdReader(fd, path_));
  }
  // In-memory content never changes once loaded, so the view stays valid.
  std::string_view view(data_);
  lock.unlock();
  // A File is always owned by a shared_ptr (the factories make it so); the
  // reader keeps it alive.
  return std::unique_ptr<Reader>(new MemReader(shared_from_this(), view));
}

// A file not yet loaded counts with the size given to onDisk, so nothing is read for the sum.
int64_t totalSize(const Files& files) {
  int64_t n = 0;
  for (const auto& [name, f] : files) n += f->Size();
  return n;
}

Json toJson(const Farmer& f) { return Json{{"id", f.ID}, {"name", f.Name}}; }

Farmer farmerFromJson(const Json& j) {
  Farmer f;
  readFields(j, f, field("id", &Farmer::ID), field("name", &Farmer::Name));
  return f;
}

Json toJson(const SaveInfo& s) {
  Json j;
  j["farmName"] = s.FarmName;
  j["hostId"] = s.HostID;
  j["hostName"] = s.HostName;
  // Starts as an array so that a save without farmers writes [] rather than null, the value of a
  // default Json.
  Json farmers = Json::array();
  for (const auto& f : s.Farmers) farmers.push_back(toJson(f));
  j["farmers"] = farmers;
  j["year"] = s.Year;
  j["season"] = s.Season;
  j["day"] = s.Day;
  j["daysPlayed"] = s.DaysPlayed;
  putOmit(j, "label", s.Label);
  putOmit(j, "saveVersion", s.SaveVersion);
  return j;
}

SaveInfo saveInfoFromJson(const Json& j) {
  using S = SaveInfo;
  SaveInfo s;
  readFields(j, s, field("farmName", &S::FarmName), field("hostId", &S::HostID), field("hostName", &S::HostName),
             field("farmers", &S::Farmers, listOf<Farmer, farmerFromJson>), field("year", &S::Year),
             field("season", &S::Season), field("day", &S::Day), field("daysPlayed", &S::DaysPlayed),
             field("label", &S::Label), field("saveVersion", &S::SaveVersion));
  return s;
}

Json toJson(const SaveDate& d) { return Json{{"year", d.Year}, {"season", d.Season}, {"day", d.Day}}; }

SaveDate saveDateOf(const SaveInfo& s) { return SaveDate{s.Year, s.Season, s.Day, s.Label}; }

Json toJson(const VersionCheck& v) {
  Json j;
  j["state"] = v.State;
  putOmit(j, "save", v.Save);
  putOmit(j, "game", v.Game);
  putOmit(j, "localGame", v.LocalGame);
  putOmit(j, "by", v.By);
  return j;
}

Json toJson(const SteamCloudWorld& w) {
  return Json{{"game", w.Game}, {"id", w.ID},     {"name", w.Name},
              {"uid", w.UID},   {"path", w.Path}, {"alsoLocal", w.AlsoLocal}};
}

Json toJson(const LocalCharacter& c) {
  Json j;
  j["file"] = c.File;
  j["name"] = c.Name;
  putOmit(j, "difficulty", c.Difficulty);
  j["savedAt"] = c.SavedAt;
  // Unset leaves the key out, which a reader can tell from a written false.
  if (c.SpawnHere) j["spawnHere"] = *c.SpawnHere;
  j["suggested"] = c.Suggested;
  return j;
}

namespace {

Json toJson(const WorldFarmer& f) {
  Json j;
  j["id"] = f.ID;
  j["name"] = f.Name;
  j["host"] = f.Host;
  // The key stays, holding null, when the money is unset, as the Stardew reader leaves it for
  // farmers who share a wallet.
  j["money"] = f.Money ? Json(*f.Money) : Json(nullptr);
  j["totalEarned"] = f.TotalEarned;
  j["skills"] = Json{{"farming", f.Skills.Farming},
                     {"fishing", f.Skills.Fishing},
                     {"foraging", f.Skills.Foraging},
                     {"mining", f.Skills.Mining},
                     {"combat", f.Skills.Combat}};
  j["house"] = f.House;
  j["spouse"] = f.Spouse ? Json(*f.Spouse) : Json(nullptr);
  j["deepestMine"] = f.DeepestMine;
  Json friends = Json::array();
  for (const auto& fr : f.Friends) friends.push_back(Json{{"name", fr.Name}, {"hearts", fr.Hearts}, {"status", fr.Status}});
  j["friends"] = friends;
  j["friendsTotal"] = f.FriendsTotal;
  Json quests = Json::array();
  for (const auto& q : f.Quests) {
    quests.push_back(Json{{"title", q.Title}, {"objective", q.Objective}, {"daysLeft", q.DaysLeft}});
  }
  j["quests"] = quests;
  return j;
}

// Keeps two cases apart: an unset list becomes null, an empty one []. Elements stay in order.
template <typename T, typename F>
Json listOf(const std::optional<std::vector<T>>& v, F each) {
  if (!v) return nullptr;
  Json a = Json::array();
  for (const auto& x : *v) a.push_back(each(x));
  return a;
}

Json countMap(const std::map<std::string, int>& m) {
  // An object from the start, so an empty map gives {} and not null.
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

// Absent parts are written in two ways: money and the optional lists keep their keys and hold
// null, while communityCenter, museum, terraria and valheim are left out entirely.
Json toJson(const WorldDetails& d) {
  Json j;
  j["v"] = d.V;
  putOmit(j, "game", d.Game);
  j["farmName"] = d.FarmName;
  putOmit(j, "label", d.Label);
  j["farmType"] = d.FarmType;
  j["date"] = Json{{"year", d.Date.Year}, {"season", d.Date.Season}, {"day", d.Date.Day}, {"weekday", d.Date.Weekday}};
  putOmit(j, "weatherTomorrow", d.WeatherTomorrow);
  j["daysPlayed"] = d.DaysPlayed;
  j["playTimeMinutes"] = d.PlayTimeMinutes;
  j["sharedWallet"] = d.SharedWallet;
  j["money"] = d.Money ? Json(*d.Money) : Json(nullptr);
  j["farmers"] = listOf(d.Farmers, [](const WorldFarmer& f) { return toJson(f); });
  if (d.CommunityCenterInfo) {
    Json rooms = Json::array();
    for (const auto& r : d.CommunityCenterInfo->Rooms) {
      rooms.push_back(Json{{"key", r.Key},
                           {"name", r.Name},
                           {"done", r.Done},
                           {"bundlesDone", r.BundlesDone},
                           {"bundles", r.Bundles}});
    }
    j["communityCenter"] =
        Json{{"route", d.CommunityCenterInfo->Route}, {"rooms", rooms}, {"complete", d.CommunityCenterInfo->Complete}};
  }
  if (d.Museum) j["museum"] = Json{{"donated", d.Museum->first}, {"total", d.Museum->second}};
  j["mines"] = Json{{"deepest", d.MinesDeepest}, {"skullCavern", d.MinesSkullCavern}};
  j["island"] = Json{{"unlocked", d.IslandUnlocked}, {"walnuts", d.IslandWalnuts}};
  j["animals"] = Json{{"total", d.AnimalsTotal}, {"byType", countMap(d.AnimalsByType)}};
  j["pets"] = listOf(d.Pets, [](const Pet& p) { return Json{{"name", p.Name}, {"kind", p.Kind}}; });
  j["buildings"] = countMap(d.Buildings);
  j["specialOrders"] = listOf(d.SpecialOrders, [](const SpecialOrder& o) {
    return Json{{"key", o.Key}, {"status", o.Status}, {"daysLeft", o.DaysLeft}};
  });
  Json save;
  save["id"] = d.SaveID;
  putOmit(save, "gameVersion", d.SaveGameVersion);
  j["save"] = save;
  if (d.Terraria) j["terraria"] = *d.Terraria;
  if (d.Valheim) j["valheim"] = *d.Valheim;
  return j;
}

}  // namespace tamsell::games
