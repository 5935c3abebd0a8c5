/*
 * Holds the content of save files and turns records about saves into JSON and back. A File starts
 * as a path, a string in memory or a set of splices over another File; Bytes loads it whole, while
 * Open and Tail avoid that where they can. mu_ guards the loading state, and readers of loaded or
 * spliced content hold a shared_ptr to their File because they read through views into it. In the
 * JSON half, the functions that read a record back must use the same keys as the matching toJson:
 * readFields covers the fields that map one to one, with small helpers for optional and nested
 * values.
 */
#include "records/records.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace tamsell::games {

namespace {

// A spliced file in order: the source's bytes between the splices and each
// splice's data (views into both).
std::vector<std::string_view> splicePieces(std::string_view source, const std::vector<File::Splice>& splices) {
  // For the source "abcdefghij" and one splice from 2 to 5 with data "xy", the pieces are "ab",
  // "xy" and "fghij". The splices must ascend without overlap, which File::spliced checks. Pieces
  // can be empty, for instance when a splice starts at 0.
  std::vector<std::string_view> out;
  size_t at = 0;
  for (const auto& s : splices) {
    out.push_back(source.substr(at, s.start - at));
    out.push_back(s.data);
    at = s.end;
  }
  out.push_back(source.substr(at));
  return out;
}

}  // namespace

// Nothing is opened here; size is the caller's figure until a load replaces it with the real
// length.
std::shared_ptr<File> File::onDisk(fs::path path, int64_t size) {
  auto f = std::shared_ptr<File>(new File());
  f->path_ = std::move(path);
  f->size_ = size;
  return f;
}

// Like onDisk, but for a file that nobody else changes, which lets loadLocked map it instead of
// reading a copy.
std::shared_ptr<File> File::owned(fs::path path, int64_t size) {
  auto f = onDisk(std::move(path), size);
  f->owned_ = true;
  return f;
}

std::shared_ptr<File> File::inMemory(std::string data) {
  auto f = std::shared_ptr<File>(new File());
  // Read before the move, which leaves data with no reliable size.
  f->size_ = static_cast<int64_t>(data.size());
  f->data_ = std::move(data);
  // Set after the move: a short string keeps its characters inside the object, so the view must be
  // taken from data_ itself.
  f->view_ = f->data_;
  f->loaded_ = true;
  return f;
}

// Checks the splices and works out the new size without reading any content. Ten source bytes with
// 2 to 5 replaced by two bytes give 10 + 2 - 3 = 9.
Result<std::shared_ptr<File>> File::spliced(std::shared_ptr<File> source, std::vector<Splice> splices) {
  const int64_t from = source->Size();
  int64_t size = from;
  size_t at = 0;
  for (const auto& s : splices) {
    // Splices may touch (start equal to the previous end) or only insert (start equal to end), but
    // they must be in ascending order.
    if (s.start < at || s.end < s.start || s.end > static_cast<size_t>(from)) {
      return fail("the edits of a file overlap or run past its end");
    }
    at = s.end;
    size += static_cast<int64_t>(s.data.size()) - static_cast<int64_t>(s.end - s.start);
  }
  auto f = std::shared_ptr<File>(new File());
  f->size_ = size;
  f->source_ = std::move(source);
  f->splices_ = std::move(splices);
  return f;
}

File::~File() {
  // Views handed out by Bytes may point into this mapping, so they end with the File.
  if (map_) ::munmap(map_, mapSize_);
}

int64_t File::Size() const {
  // Needed because loading a file from disk can change size_.
  std::lock_guard lock(mu_);
  return size_;
}

// Fills view_ once; the caller must hold mu_. A failure leaves loaded_ false, so the next call
// tries again. After a success later calls return at once and view_ stays as it is, so Bytes and
// Open can hand it out beyond the lock.
Status File::loadLocked() {
  if (loaded_) return ok();
  if (source_) {
    // Takes the source's own lock while this one is held. The order is from the spliced File to
    // its source, which existed before it, so the locks form no cycle.
    auto src = source_->Bytes();
    if (!src) return fail(src.error());
    std::string out;
    // Room for the whole result, so the appends needn't move the buffer that adviseLarge was
    // given.
    out.reserve(static_cast<size_t>(size_));
    adviseLarge(out.data(), out.capacity());
    for (std::string_view piece : splicePieces(*src, splices_)) out.append(piece);
    data_ = std::move(out);
    view_ = data_;
  } else if (path_.empty()) {
    // With neither source nor path, the content is whatever data_ holds.
    view_ = data_;
  } else {
    if (owned_) {
      // Ours alone, so the mapping can't change under the reader. An empty
      // file or a failed mapping is simply read.
      int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail(ioError("open", path_, errno));
      struct stat st {};
      // mmap refuses a length of 0, so an empty file goes on to the plain read below.
      if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        // The mapping stays valid after the descriptor is closed.
        void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (m != MAP_FAILED) {
          map_ = m;
          mapSize_ = static_cast<size_t>(st.st_size);
          view_ = std::string_view(static_cast<const char*>(m), mapSize_);
        }
      }
      ::close(fd);
    }
    // Files that aren't owned also come this way. Another program could cut a mapped file short,
    // and touching the lost pages would kill the process, so the content is copied into data_.
    if (!map_) {
      auto data = readPlainFile(path_);
      if (!data) return fail(data.error());
      data_ = std::move(*data);
      view_ = data_;
    }
    // The size given at creation may be out of date; from here on Size reports the loaded length.
    size_ = static_cast<int64_t>(view_.size());
  }
  loaded_ = true;
  return ok();
}

// Loads the content on the first call. The view is good for as long as the File lives, so the
// caller must keep its shared_ptr.
Result<std::string_view> File::Bytes() {
  std::lock_guard lock(mu_);
  if (auto st = loadLocked(); !st) return fail(st.error());
  return view_;
}

namespace {

class FdReader : public Reader {
 public:
  // Takes over fd, which the destructor closes.
  FdReader(int fd, fs::path p) : fd_(fd), path_(std::move(p)) {}
  ~FdReader() override { ::close(fd_); }
  Result<size_t> read(char* buf, size_t n) override {
    // Can return fewer bytes than asked for before the end; only 0 marks the end, so callers loop.
    // A read interrupted by a signal is tried again.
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
    // At the end this is 0, which tells the caller that nothing is left.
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

// Reads a spliced file piece by piece: the source's bytes between the edits
// and each edit's data.
class SpliceReader : public Reader {
 public:
  SpliceReader(std::shared_ptr<File> owner, std::string_view source, const std::vector<File::Splice>& splices)
      : owner_(std::move(owner)), pieces_(splicePieces(source, splices)) {}
  // Goes on across pieces until buf is full, so a short count means the end. With the pieces "ab",
  // "xy" and "fghij" and n = 3, the calls give "abx", "yfg", "hij" and then 0 bytes.
  Result<size_t> read(char* buf, size_t n) override {
    size_t done = 0;
    while (done < n && piece_ < pieces_.size()) {
      std::string_view p = pieces_[piece_];
      size_t k = std::min(n - done, p.size() - pos_);
      std::copy_n(p.data() + pos_, k, buf + done);
      done += k;
      pos_ += k;
      // An empty piece gets here with k = 0 and is stepped over in the same call.
      if (pos_ == p.size()) {
        piece_++;
        pos_ = 0;
      }
    }
    return done;
  }

 private:
  std::shared_ptr<File> owner_;  // keeps the splices and the source alive
  std::vector<std::string_view> pieces_;
  size_t piece_ = 0;
  size_t pos_ = 0;
};

}  // namespace

// Chooses the reader by state: a spliced file not yet joined is read piece by piece, a file on
// disk straight from its descriptor, and loaded content from memory. Reading from disk shows the
// file as it is now, so the byte count can differ from Size; hashFiles and pack check for that.
Result<std::unique_ptr<Reader>> File::Open() {
  std::unique_lock lock(mu_);
  if (!loaded_ && source_) {
    // Loads the source whole but doesn't build the joined result, which spares a second copy of a
    // large file.
    auto src = source_->Bytes();
    if (!src) return fail(src.error());
    return std::unique_ptr<Reader>(new SpliceReader(shared_from_this(), *src, splices_));
  }
  if (!loaded_ && !path_.empty()) {
    auto fd = openPlain(path_);
    if (!fd) return fail(fd.error());
    return std::unique_ptr<Reader>(new FdReader(*fd, path_));
  }
  // In-memory content never changes once loaded, so the view stays valid.
  std::string_view view = view_;
  lock.unlock();
  // A File is always owned by a shared_ptr (the factories make it so); the
  // reader keeps it alive.
  return std::unique_ptr<Reader>(new MemReader(shared_from_this(), view));
}

// Returns the last n bytes, or everything if there are fewer. A file on disk is read from its end
// without being loaded, while a spliced one is loaded whole first, so later calls find it in
// memory.
Result<std::string> File::Tail(size_t n) {
  std::unique_lock lock(mu_);
  if (!loaded_ && source_) {
    if (auto st = loadLocked(); !st) return fail(st.error());
  }
  // Limiting n keeps the start inside the view: 30 of 100 bytes start at 70, and 200 of 100 start
  // at 0.
  if (loaded_ || path_.empty()) return std::string(view_.substr(view_.size() - std::min(n, view_.size())));
  // Loading doesn't alter path_, so the disk read needn't hold up other users of this File.
  lock.unlock();
  struct stat st {};
  auto opened = openPlain(path_, &st);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  // The length at opening, not size_, which may be older.
  size_t size = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
  std::string out(std::min(n, size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    // Continues after a short read: with 30 of 100 bytes wanted it starts at 70, and once 10 have
    // arrived it goes on at 80.
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(size - out.size() + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // Saved before close can change errno. It stays 0 when pread hit the end early, meaning the
      // file shrank after its size was taken, and that picks the message below.
      int err = r < 0 ? errno : 0;
      ::close(fd);
      if (err == 0) return failf("{} changed while it was being read", path_.filename().string());
      return fail(ioError("read", path_, err));
    }
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return out;
}

// Adds up the sizes without reading content, so a file not loaded yet counts with the size it was
// created with.
int64_t totalSize(const Files& files) {
  int64_t n = 0;
  for (const auto& [name, f] : files) n += f->Size();
  return n;
}

Json toJson(const Farmer& f) { return Json{{"id", f.ID}, {"name", f.Name}}; }

// Also the element reader that listOf uses for the farmers in saveInfoFromJson.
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
  // Made an array from the start, so a save without farmers gives [] and not null.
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

// Filled by position, so it depends on the order of SaveDate's fields.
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
  // The key is left out when there is no value, which keeps unset apart from false.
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
  // Money and spouse are written as null when unset, so their keys are there for every farmer.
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
  // Written from its own field, not counted from the friends list above.
  j["friendsTotal"] = f.FriendsTotal;
  Json quests = Json::array();
  for (const auto& q : f.Quests) {
    quests.push_back(Json{{"title", q.Title}, {"objective", q.Objective}, {"daysLeft", q.DaysLeft}});
  }
  j["quests"] = quests;
  return j;
}

Json countMap(const std::map<std::string, int>& m) {
  // Starts as an object, so an empty map gives {} and not null.
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

// Optional parts take two forms: money is null when unset, while communityCenter, museum, terraria
// and valheim are left out. A key changed here must change in worldDetailsFromJson too.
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
  // The lambda picks the WorldFarmer overload; the bare name toJson would be ambiguous as an
  // argument.
  j["farmers"] = listOrNull(d.Farmers, [](const WorldFarmer& f) { return toJson(f); });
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
  // The pair holds donated first and total second; museum reads it back in that order.
  if (d.Museum) j["museum"] = Json{{"donated", d.Museum->first}, {"total", d.Museum->second}};
  // The groups mines, island, animals and save gather fields that lie flat in WorldDetails, so
  // reading them back takes code of its own.
  j["mines"] = Json{{"deepest", d.MinesDeepest}, {"skullCavern", d.MinesSkullCavern}};
  j["island"] = Json{{"unlocked", d.IslandUnlocked}, {"walnuts", d.IslandWalnuts}};
  j["animals"] = Json{{"total", d.AnimalsTotal}, {"byType", countMap(d.AnimalsByType)}};
  j["pets"] = listOrNull(d.Pets, [](const Pet& p) { return Json{{"name", p.Name}, {"kind", p.Kind}}; });
  j["buildings"] = countMap(d.Buildings);
  j["specialOrders"] = listOrNull(d.SpecialOrders, [](const SpecialOrder& o) {
    return Json{{"key", o.Key}, {"status", o.Status}, {"daysLeft", o.DaysLeft}};
  });
  Json save;
  save["id"] = d.SaveID;
  putOmit(save, "gameVersion", d.SaveGameVersion);
  j["save"] = save;
  // The terraria and valheim values are already JSON and pass through as they are.
  if (d.Terraria) j["terraria"] = *d.Terraria;
  if (d.Valheim) j["valheim"] = *d.Valheim;
  return j;
}

// ---- reading a details record back (the server's copy) ------------------------

namespace {

// Null or another type leaves out untouched, so an unknown amount stays apart from 0.
void moneyOrNull(const Json& v, std::optional<int64_t>& out) {
  if (v.is_number_integer()) out = v.get<int64_t>();
}

// Keeps the object whole, without looking at its keys, so whatever it contains survives a round
// trip.
void objectOrNothing(const Json& v, std::optional<Json>& out) {
  if (v.is_object()) out = v;
}

void counts(const Json& v, std::map<std::string, int>& out) {
  if (!v.is_object()) return;
  for (const auto& [k, n] : v.items()) {
    // Entries that aren't whole numbers are skipped one by one, so a single bad count doesn't lose
    // the rest.
    if (n.is_number_integer()) out[k] = n.get<int>();
  }
}

// The element reader is a template argument, so each instance has the two-parameter form that
// field is given elsewhere.
template <typename T, T (*from)(const Json&)>
void optionalList(const Json& v, std::optional<std::vector<T>>& out) {
  if (!v.is_array()) return;
  // Set before the elements are read, so [] becomes an empty list while null leaves the list
  // unset.
  out.emplace();
  listOf<T, from>(v, *out);
}

Friend friendFromJson(const Json& j) {
  Friend f;
  readFields(j, f, field("name", &Friend::Name), field("hearts", &Friend::Hearts), field("status", &Friend::Status));
  return f;
}

Quest questFromJson(const Json& j) {
  Quest q;
  readFields(j, q, field("title", &Quest::Title), field("objective", &Quest::Objective),
             field("daysLeft", &Quest::DaysLeft));
  return q;
}

// Fills the nested struct in place, so values that aren't read keep what s already held; date
// works the same way.
void skillsOf(const Json& j, Skills& s) {
  readFields(j, s, field("farming", &Skills::Farming), field("fishing", &Skills::Fishing),
             field("foraging", &Skills::Foraging), field("mining", &Skills::Mining), field("combat", &Skills::Combat));
}

WorldFarmer worldFarmerFromJson(const Json& j) {
  using F = WorldFarmer;
  F f;
  readFields(j, f, field("id", &F::ID), field("name", &F::Name), field("host", &F::Host),
             field("money", &F::Money, moneyOrNull), field("totalEarned", &F::TotalEarned),
             field("skills", &F::Skills, skillsOf), field("house", &F::House),
             field("spouse", &F::Spouse, textOrNothing), field("deepestMine", &F::DeepestMine),
             field("friends", &F::Friends, listOf<Friend, friendFromJson>), field("friendsTotal", &F::FriendsTotal),
             field("quests", &F::Quests, listOf<Quest, questFromJson>));
  return f;
}

Pet petFromJson(const Json& j) {
  Pet p;
  readFields(j, p, field("name", &Pet::Name), field("kind", &Pet::Kind));
  return p;
}

SpecialOrder orderFromJson(const Json& j) {
  SpecialOrder o;
  readFields(j, o, field("key", &SpecialOrder::Key), field("status", &SpecialOrder::Status),
             field("daysLeft", &SpecialOrder::DaysLeft));
  return o;
}

CCRoom roomFromJson(const Json& j) {
  CCRoom r;
  readFields(j, r, field("key", &CCRoom::Key), field("name", &CCRoom::Name), field("done", &CCRoom::Done),
             field("bundlesDone", &CCRoom::BundlesDone), field("bundles", &CCRoom::Bundles));
  return r;
}

void communityCenter(const Json& j, std::optional<CommunityCenter>& out) {
  // Without this check a null would become a community centre with no rooms instead of an unset
  // one.
  if (!j.is_object()) return;
  CommunityCenter cc;
  readFields(j, cc, field("route", &CommunityCenter::Route),
             field("rooms", &CommunityCenter::Rooms, listOf<CCRoom, roomFromJson>),
             field("complete", &CommunityCenter::Complete));
  out = cc;
}

void museum(const Json& j, std::optional<std::pair<int, int>>& out) {
  // Any object sets the pair, with 0 for a number that is missing; other types leave it unset.
  if (j.is_object()) out = std::pair<int, int>{getOr<int>(j, "donated", 0), getOr<int>(j, "total", 0)};
}

void date(const Json& j, WorldDate& d) {
  readFields(j, d, field("year", &WorldDate::Year), field("season", &WorldDate::Season), field("day", &WorldDate::Day),
             field("weekday", &WorldDate::Weekday));
}

}  // namespace

// Reads what toJson(WorldDetails) writes, in two steps: readFields for keys with one matching
// field, then the grouped keys by hand.
WorldDetails worldDetailsFromJson(const Json& j) {
  using D = WorldDetails;
  D d;
  readFields(j, d, field("v", &D::V), field("game", &D::Game), field("farmName", &D::FarmName),
             field("label", &D::Label), field("farmType", &D::FarmType), field("date", &D::Date, date),
             field("weatherTomorrow", &D::WeatherTomorrow), field("daysPlayed", &D::DaysPlayed),
             field("playTimeMinutes", &D::PlayTimeMinutes), field("sharedWallet", &D::SharedWallet),
             field("money", &D::Money, moneyOrNull),
             field("farmers", &D::Farmers, optionalList<WorldFarmer, worldFarmerFromJson>),
             field("communityCenter", &D::CommunityCenterInfo, communityCenter), field("museum", &D::Museum, museum),
             field("pets", &D::Pets, optionalList<Pet, petFromJson>), field("buildings", &D::Buildings, counts),
             field("specialOrders", &D::SpecialOrders, optionalList<SpecialOrder, orderFromJson>),
             field("terraria", &D::Terraria, objectOrNothing), field("valheim", &D::Valheim, objectOrNothing));
  // One JSON object feeds two separate fields here, which a single field entry can't express. If
  // the key is missing, both keep their defaults.
  if (auto m = j.find("mines"); m != j.end()) {
    d.MinesDeepest = getOr<int>(*m, "deepest", 0);
    d.MinesSkullCavern = getOr<int>(*m, "skullCavern", 0);
  }
  if (auto i = j.find("island"); i != j.end()) {
    d.IslandUnlocked = getOr<bool>(*i, "unlocked", false);
    d.IslandWalnuts = getOr<int>(*i, "walnuts", 0);
  }
  if (auto a = j.find("animals"); a != j.end() && a->is_object()) {
    d.AnimalsTotal = getOr<int>(*a, "total", 0);
    // Uses the same reader as buildings, so counts that aren't whole numbers are skipped here too.
    if (auto b = a->find("byType"); b != a->end()) counts(*b, d.AnimalsByType);
  }
  if (auto s = j.find("save"); s != j.end()) {
    d.SaveID = getOr<std::string>(*s, "id", "");
    d.SaveGameVersion = getOr<std::string>(*s, "gameVersion", "");
  }
  return d;
}

}  // namespace tamsell::games
