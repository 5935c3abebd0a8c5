// Stardew Valley save files edited by byte ranges: every byte outside the
// edited elements stays exactly as the game wrote it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "records/records.h"

namespace tamsell::games::stardew {

// Offsets of one element: Start at "<" of its start tag, InnerStart after the
// start tag's ">", InnerEnd at "<" of its end tag, End after the end tag. For
// "<x/>" the last three all lie just after "/>".
struct Span {
  std::string name;
  size_t Start = 0, InnerStart = 0, InnerEnd = 0, End = 0;
  std::string_view inner(std::string_view data) const { return data.substr(InnerStart, InnerEnd - InnerStart); }
  std::string_view whole(std::string_view data) const { return data.substr(Start, End - Start); }
};

struct ScanResult {
  Span Player;
  std::vector<Span> Farmhands;     // Farmer elements directly under the root's "farmhands"
  // Saves of 1.5 and older have no such list: each farmhand's record is a
  // "farmhand" element inside its cabin's "indoors" (under the root's
  // "locations"); an empty cabin holds one without a name.
  std::vector<Span> CabinFarmhands;
  std::vector<Span> FarmhandRefs;  // every farmhandReference not directly under the root
  std::optional<Span> CellarAssignments;
  std::map<std::string, Span> TopLevel;  // children of the root; the last of a name wins
};

struct Edit {
  size_t start, end;
  std::string data;
};

inline constexpr std::string_view kBOM = "\xEF\xBB\xBF";
std::string_view skipBOM(std::string_view data);

Result<ScanResult> scanSave(std::string_view data);
// The farmhands' records: the root's list, or the cabins' records in a save
// that has no such list.
const std::vector<Span>& farmhandRecords(const ScanResult& scan);
// Why a farm whose farmhands live in their cabins can't change hosts.
inline constexpr std::string_view kCabinFarmhandsNoSwap =
    "this farm was saved by Stardew Valley 1.5 or older; open it once in 1.6 to pick a farmer";
// Top-level elements of a fragment by name (first of a name wins); a
// tokenising error ends the scan with what was found.
std::map<std::string, Span> childSpans(std::string_view fragment);
// Inner content of the fragment's first top-level element of that name,
// trimmed of white space; empty when there is none.
std::string childText(std::string_view fragment, std::string_view name);
// The farm's name as a SaveGameInfo file gives it ("" when it doesn't).
std::string infoFarmName(std::string_view info);
std::string applyEdits(std::string_view data, std::vector<Edit> edits);
// Replaces each named top-level element of dst by the one of src (raw bytes).
std::string replaceChildren(std::string_view dst, std::string_view src, const std::vector<std::string>& names);

Result<SaveInfo> parseSaveInfo(std::string_view main);
// The largest "daysPlayed" statistic of a scanned save (data without its
// byte-order mark); in saves before 1.6, the stats' own field: the root's
// stats in the first releases, the host's from 1.3 on. 0 when there is none.
int daysPlayed(std::string_view data, const ScanResult& scan);
bool played(const std::optional<SaveInfo>& s);

struct HostSwap {
  std::string main;
  std::string info;
};
Result<HostSwap> makeHost(std::string_view main, std::string_view info, const std::string& farmerID);
// The same swap as edits of the main file (offsets into main as given, sorted,
// none when the farmer already hosts) and the new SaveGameInfo, so a large
// save needn't be copied to be written out.
struct HostEdits {
  std::vector<Edit> main;
  std::string info;
};
Result<HostEdits> hostEdits(std::string_view main, std::string_view info, const std::string& farmerID);
std::string buildSaveGameInfo(std::string_view oldInfo, std::string_view newHostContent);

// The 148-byte header of a SaveGameInfo made from scratch.
std::string defaultInfoHeader();

}  // namespace tamsell::games::stardew
