#include "games/stardew/savefile.h"

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "base/regex.h"
#include "games/stardew/xmlscan.h"

namespace tamsell::games::stardew {

namespace {

int leadingInt(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  bool neg = !s.empty() && s.front() == '-';
  if (neg || (!s.empty() && s.front() == '+')) s.remove_prefix(1);
  int64_t v = 0;
  size_t n = 0;
  for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; n++) {
    v = v * 10 + (s[n] - '0');
    // Checked after each digit, so the sum can't overflow however long the text is. 2147483648
    // gives 0, with or without a minus sign.
    if (v > INT32_MAX) return 0;
  }
  // Trailing white space is allowed and anything else isn't: "12 " has two digits and a trimmed
  // length of 2, while "3x" has one digit against 2 and gives 0.
  if (n == 0 || n != trimSpace(s).size()) return 0;  // the whole text must be the number
  return static_cast<int>(neg ? -v : v);
}

// An element whose end tag hasn't come yet; the name points into the scanned bytes.
struct Open {
  std::string_view name;
  // The first is the offset of the start tag's "<", the second that of the byte after its ">".
  size_t start, innerStart;
};

// What belongs to a place in the game rather than to the person in it: on a host swap these stay
// with the host's or farmhand's record while the rest changes over.
const std::vector<std::string>& slotFields() {
  static const std::vector<std::string> f = {"homeLocation",   "houseUpgradeLevel",   "daysUntilHouseUpgrade",
                                             "lastSleepLocation", "lastSleepPoint",  "sleptInTemporaryBed",
                                             "slotCanHost",    "useSeparateWallets"};
  return f;
}

// The search resumes after the inserted text, so a replacement containing the pattern isn't
// replaced again. An empty pattern would match forever, hence the early return.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string_view skipBOM(std::string_view data) { return data.starts_with(kBOM) ? data.substr(kBOM.size()) : data; }

Result<ScanResult> scanSave(std::string_view data) {
  ScanResult r;
  bool sawPlayer = false;
  std::vector<Open> stack;
  XmlScanner sc(data);
  Token t;
  // The end of the previous token, and so the start of the current one. At a start tag it is where
  // the element begins, at an end tag where its content ends; it must therefore advance on each
  // token, text included.
  size_t before = 0;
  stack.reserve(64);
  // Only the root's children, the farmhands' records (in the root's list or
  // in the cabins) and farmhand references are kept: every other element is
  // one push and one pop.
  auto close = [&](const Open& o, size_t innerEnd, size_t end) {
    // The closing element is no longer on the stack, or never was, so this counts its ancestors: 0
    // for the root, 1 for the root's children.
    size_t d = stack.size();
    if (d == 1) {
      Span s{std::string(o.name), o.start, o.innerStart, innerEnd, end};
      if (o.name == "player") {
        r.Player = s;
        sawPlayer = true;
      } else if (o.name == "cellarAssignments") {
        r.CellarAssignments = s;
      }
      // std::move is just a cast, so the name is still intact when it serves as the key. A
      // repeated name keeps its last span, whereas childSpans keeps the first.
      r.TopLevel[s.name] = std::move(s);
    } else if (d == 2 && o.name == "Farmer" && stack[1].name == "farmhands") {
      r.Farmhands.push_back(Span{std::string(o.name), o.start, o.innerStart, innerEnd, end});
    } else if (o.name == "farmhand" && d > 2 && stack.back().name == "indoors" && stack[1].name == "locations") {
      // The depth test comes before stack[1] is read. The record may lie at any depth below
      // locations, as long as its parent is indoors.
      r.CabinFarmhands.push_back(Span{std::string(o.name), o.start, o.innerStart, innerEnd, end});
    } else if (o.name == "farmhandReference") {
      r.FarmhandRefs.push_back(Span{std::string(o.name), o.start, o.innerStart, innerEnd, end});
    }
  };
  while (sc.next(t)) {
    switch (t.kind) {
      case TokKind::Start:
        stack.push_back({t.name, before, t.end});
        break;
      case TokKind::StartEnd:
        // A self-closing element is never pushed; its content is the empty range behind the tag.
        close(Open{t.name, before, t.end}, t.end, t.end);
        break;
      case TokKind::End: {
        if (stack.empty()) return fail("parse save: unbalanced XML");
        Open o = stack.back();
        stack.pop_back();
        close(o, before, t.end);
        break;
      }
      default:
        break;
    }
    before = t.end;
  }
  // The order decides the message: a file cut before its player element is reported as incomplete,
  // not as a foreign file.
  if (!sc.error().empty()) return failf("parse save: {}", sc.error());
  if (!stack.empty()) return fail("save file is incomplete (game may still be writing it)");
  if (!sawPlayer) return fail("not a Stardew save: no <player> element");
  return r;
}

// The presence of the root's list decides, even when it is empty; records in cabins are then
// ignored. The reference points into scan, which must outlive it.
const std::vector<Span>& farmhandRecords(const ScanResult& scan) {
  return scan.TopLevel.count("farmhands") ? scan.Farmhands : scan.CabinFarmhands;
}

// Takes the inside of an element, so several elements may stand side by side. Offsets are relative
// to the fragment. An end tag with nothing open stops the scan, and what was found so far is
// returned.
std::map<std::string, Span> childSpans(std::string_view fragment) {
  std::map<std::string, Span> out;
  std::vector<Open> stack;
  XmlScanner sc(fragment);
  Token t;
  size_t before = 0;
  auto close = [&](size_t innerEnd, size_t end) {
    if (stack.empty()) return false;
    Open o = stack.back();
    stack.pop_back();
    if (stack.empty()) out.try_emplace(std::string(o.name), Span{std::string(o.name), o.start, o.innerStart, innerEnd, end});
    return true;
  };
  while (sc.next(t)) {
    if (t.kind == TokKind::Start || t.kind == TokKind::StartEnd) stack.push_back({t.name, before, t.end});
    if (t.kind == TokKind::StartEnd && !close(t.end, t.end)) break;
    if (t.kind == TokKind::End && !close(before, t.end)) break;
    before = t.end;
  }
  return out;
}

// Scans the whole fragment on each call, so code needing several fields calls childSpans once
// instead. An absent element and an empty one both give "".
std::string childText(std::string_view fragment, std::string_view name) {
  auto spans = childSpans(fragment);
  auto it = spans.find(std::string(name));
  if (it == spans.end()) return "";
  return std::string(trimSpace(it->second.inner(fragment)));
}

std::string infoFarmName(std::string_view info) {
  size_t open = info.find("<Farmer");
  size_t gt = open == std::string_view::npos ? open : info.find('>', open);
  size_t close = info.rfind("</Farmer>");
  if (gt == std::string_view::npos || close == std::string_view::npos || close <= gt) return "";
  return childText(info.substr(gt + 1, close - gt - 1), "farmName");
}

namespace {

// Appends the edited bytes to out: the pieces between the edits and each
// edit's data, in order, so a large file is copied once (replacing in place
// would move the rest of the file for every edit).
void appendEdited(std::string& out, std::string_view data, std::vector<Edit> edits) {
  // Edits must not overlap: a start below the previous end would make the unsigned length in the
  // loop wrap around.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
  size_t grow = 0;
  for (const auto& e : edits) grow += e.data.size();
  out.reserve(out.size() + data.size() + grow);
  adviseLarge(out.data(), out.capacity());
  size_t at = 0;
  for (const auto& e : edits) {
    out.append(data.substr(at, e.start - at));
    out.append(e.data);
    at = e.end;
  }
  out.append(data.substr(at));
}

// Whether a piece of a save is whole: well-formed tags, every start tag
// closed inside it and no end tag closing something outside.
bool wholeFragment(std::string_view piece) {
  XmlScanner sc(piece);
  Token t;
  int depth = 0;
  while (sc.next(t)) {
    if (t.kind == TokKind::Start) {
      depth++;
    } else if (t.kind == TokKind::End && --depth < 0) {
      return false;
    }
  }
  // The scanner reports a piece that ends inside a tag apart from its errors, so both are asked.
  return sc.error().empty() && !sc.truncated() && depth == 0;
}

}  // namespace

std::string applyEdits(std::string_view data, std::vector<Edit> edits) {
  std::string out;
  appendEdited(out, data, std::move(edits));
  return out;
}

// Swaps just those children both sides have. A name absent from either leaves dst as it is, so
// nothing is added or removed.
std::string replaceChildren(std::string_view dst, std::string_view src, const std::vector<std::string>& names) {
  auto d = childSpans(dst);
  auto s = childSpans(src);
  std::vector<Edit> edits;
  for (const auto& n : names) {
    auto di = d.find(n);
    auto si = s.find(n);
    if (di == d.end() || si == s.end()) continue;
    edits.push_back({di->second.Start, di->second.End, std::string(si->second.whole(src))});
  }
  return applyEdits(dst, std::move(edits));
}

int daysPlayed(std::string_view data, const ScanResult& scan) {
  static const Regex pattern =
      Regex::compile(R"(<key><string>daysPlayed</string></key><value><unsignedInt>(\d+)</unsignedInt>)").value();
  auto found = pattern.findAll(data);
  int most = 0;
  // There may be one entry for each farmer, and the highest stands for the farm.
  for (const auto& m : found) most = std::max(most, leadingInt(m[1]));
  // Tested on the matches, not on the count, so entries that read 0 don't bring in the older
  // fields.
  if (found.empty()) {
    // Before 1.6 the count was a field of the stats: the root's in the first
    // releases, the host's own from 1.3 on.
    auto field = [](std::string_view stats) { return std::max(0, leadingInt(childText(stats, "daysPlayed"))); };
    if (auto it = scan.TopLevel.find("stats"); it != scan.TopLevel.end()) most = field(it->second.inner(data));
    std::string_view player = scan.Player.inner(data);
    auto own = childSpans(player);
    if (auto it = own.find("stats"); it != own.end()) most = std::max(most, field(it->second.inner(player)));
  }
  return most;
}

Result<SaveInfo> parseSaveInfo(std::string_view main) {
  std::string_view data = skipBOM(main);
  auto scan = scanSave(data);
  if (!scan) return fail(scan.error());
  SaveInfo s;
  std::string_view player = scan->Player.inner(data);
  auto own = childSpans(player);
  auto text = [&](const char* name) {
    auto it = own.find(name);
    return it == own.end() ? std::string() : std::string(trimSpace(it->second.inner(player)));
  };
  s.FarmName = text("farmName");
  s.HostID = text("UniqueMultiplayerID");
  s.HostName = text("name");
  auto top = [&](const char* name) -> std::string_view {
    auto it = scan->TopLevel.find(name);
    return it == scan->TopLevel.end() ? std::string_view() : it->second.inner(data);
  };
  s.Season = std::string(trimSpace(top("currentSeason")));
  s.Year = leadingInt(top("year"));
  s.Day = leadingInt(top("dayOfMonth"));
  s.DaysPlayed = daysPlayed(data, *scan);
  // The host is always the first entry, even without a name; farmhands follow, and those with no
  // name, such as an empty cabin's, are left out.
  s.Farmers.push_back({s.HostID, s.HostName});
  for (const auto& fh : farmhandRecords(*scan)) {
    std::string_view inner = fh.inner(data);
    std::string name = childText(inner, "name");
    if (!name.empty()) s.Farmers.push_back({childText(inner, "UniqueMultiplayerID"), name});
  }
  return s;
}

// False just for a farm still on its first day with one farmer and at most one day counted. A save
// without a season also counts as played, since "" isn't "spring".
bool played(const std::optional<SaveInfo>& s) {
  if (!s) return false;
  std::string season = s->Season;
  std::transform(season.begin(), season.end(), season.begin(), [](unsigned char c) { return std::tolower(c); });
  return s->DaysPlayed >= 2 || s->Farmers.size() > 1 || s->Year >= 2 || season != "spring" || s->Day > 1;
}

std::string defaultInfoHeader() {
  return std::string(kBOM) + R"(<?xml version="1.0" encoding="utf-8"?>)" +
         R"(<Farmer xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">)";
}

// Keeps the old file's header with its attributes, and its saveTime if both sides have one; the
// rest is the new host's record. Without a Farmer tag the default header is used.
std::string buildSaveGameInfo(std::string_view oldInfo, std::string_view newHostContent) {
  size_t open = oldInfo.find("<Farmer");
  size_t gt = open == std::string_view::npos ? open : oldInfo.find('>', open);
  if (gt == std::string_view::npos) return defaultInfoHeader() + std::string(newHostContent) + "</Farmer>";
  std::string header(oldInfo.substr(0, gt + 1));
  std::string content(newHostContent);
  size_t close = oldInfo.rfind("</Farmer>");
  if (close != std::string_view::npos && close > gt) {
    content = replaceChildren(content, oldInfo.substr(gt + 1, close - gt - 1), {"saveTime"});
  }
  return header + content + "</Farmer>";
}

Result<HostEdits> hostEdits(std::string_view main, std::string_view info, const std::string& farmerID) {
  std::string_view data = skipBOM(main);
  // The scan's offsets start after the byte-order mark, while the edits are meant for main; this
  // is added to each before returning.
  const size_t shift = main.size() - data.size();
  auto scan = scanSave(data);
  if (!scan) return fail(scan.error());
  std::string_view playerInner = scan->Player.inner(data);
  std::string hostID = childText(playerInner, "UniqueMultiplayerID");
  if (hostID == farmerID) return HostEdits{{}, std::string(info)};

  if (!scan->TopLevel.count("farmhands") && !scan->CabinFarmhands.empty()) {
    // The farmhands still live in their cabins, as saves of 1.5 and older
    // keep them: 1.6 moves them out when it first loads the farm. Until then
    // no farmhand's record trades places with the host's.
    return fail(std::string(kCabinFarmhandsNoSwap));
  }
  const Span* fh = nullptr;
  for (const auto& s : scan->Farmhands) {
    if (childText(s.inner(data), "UniqueMultiplayerID") == farmerID) fh = &s;
  }
  if (!fh) return failf("farmer {} is not in this save", farmerID);

  std::vector<std::string> swap = slotFields();
  // A shared wallet stays with the host's place; with separate wallets each farmer's money travels
  // along. An absent flag counts as shared.
  if (childText(playerInner, "useSeparateWallets") != "true") swap.push_back("money");
  std::string_view fhInner = fh->inner(data);
  // Both records are built from the original bytes, so neither sees the other's changes.
  std::string newHost = replaceChildren(fhInner, playerInner, swap);
  std::string newFarmhand = replaceChildren(playerInner, fhInner, swap);

  std::vector<Edit> edits;
  // Just the insides are replaced: the player and Farmer tags stay where they are and the farmers
  // change places between them.
  edits.push_back({scan->Player.InnerStart, scan->Player.InnerEnd, newHost});
  edits.push_back({fh->InnerStart, fh->InnerEnd, newFarmhand});
  auto inside = [](const Span& s, const Span& outer) { return s.Start >= outer.InnerStart && s.End <= outer.InnerEnd; };
  for (const auto& ref : scan->FarmhandRefs) {
    // References inside the two records travel with them; the rest are
    // rewritten, but for any inside the cellars' list (a damaged save), which
    // is rewritten whole below.
    if (inside(ref, scan->Player) || inside(ref, *fh)) continue;
    if (scan->CellarAssignments && inside(ref, *scan->CellarAssignments)) continue;
    // The old host now sits in the farmhand's place, so a reference to that place gets the old
    // host's ID.
    if (trimSpace(ref.inner(data)) == farmerID) edits.push_back({ref.InnerStart, ref.InnerEnd, hostID});
  }
  if (scan->CellarAssignments) {
    std::string inner(scan->CellarAssignments->inner(data));
    // The length is given because a plain literal would end at its first zero byte. XML text can't
    // contain that byte, so the marker can't clash with the content.
    const std::string placeholder(">\0swap\0<", 8);
    // Goes through a marker so the second step can't undo the first. With host 1 and farmhand 2, 1
    // becomes the marker, 2 becomes 1, and the marker becomes 2. The angle brackets keep 1 from
    // matching inside 12.
    replaceAll(inner, ">" + hostID + "<", placeholder);
    replaceAll(inner, ">" + farmerID + "<", ">" + hostID + "<");
    replaceAll(inner, placeholder, ">" + farmerID + "<");
    edits.push_back({scan->CellarAssignments->InnerStart, scan->CellarAssignments->InnerEnd, inner});
  }
  // Every edit replaces the inside of an element with whole elements and text,
  // so checking the new pieces checks the new file without scanning it again.
  for (auto& e : edits) {
    if (!wholeFragment(e.data)) return fail("host swap produced an invalid save: an edited record isn't whole");
    e.start += shift;
    e.end += shift;
  }
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
  for (size_t i = 1; i < edits.size(); i++) {
    // After sorting, comparing neighbours is enough. Edits that merely touch are allowed.
    if (edits[i].start < edits[i - 1].end) return fail("host swap produced an invalid save: two edits overlap");
  }
  return HostEdits{std::move(edits), buildSaveGameInfo(info, newHost)};
}

Result<HostSwap> makeHost(std::string_view main, std::string_view info, const std::string& farmerID) {
  auto e = hostEdits(main, info, farmerID);
  if (!e) return fail(e.error());
  return HostSwap{applyEdits(main, std::move(e->main)), std::move(e->info)};
}

}  // namespace tamsell::games::stardew
