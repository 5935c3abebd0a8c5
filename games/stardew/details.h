// Stardew Valley world details: the rich picture of a farm that the world
// page shows, read from the main save file without a document tree. The
// root's children come from the span scan; everything deeper is found by
// substring searches and regular expressions over those elements' raw bytes.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/records.h"

namespace tamsell::games::stardew {

// The text between the first "<name>" and the first "</name>" after it, white
// space removed; empty when either is missing.
std::string tag(std::string_view bytes, std::string_view name);
// The same bytes untrimmed; absent when missing.
std::optional<std::string_view> bytesTag(std::string_view bytes, std::string_view name);
// From the first `<GameLocation xsi:type="type"` up to (not including) the
// next "</GameLocation>"; absent when either is missing.
std::optional<std::string_view> location(std::string_view bytes, std::string_view type);
// The text, white space removed, as a decimal integer; 0 when it isn't one.
int64_t atoi(std::string_view text);

// One farmer's record and the mail flags the farmer has received.
struct FarmerRead {
  WorldFarmer farmer;
  std::set<std::string, std::less<>> mail;
};
FarmerRead parseFarmer(std::string_view fragment, bool host);

// Absent when the save has no Community Center location.
std::optional<CommunityCenter> parseCommunityCenter(std::optional<std::string_view> location,
                                                    std::string_view bundleData,
                                                    const std::set<std::string, std::less<>>& hostFlags);

// The farm's details from the main file (a byte-order mark is skipped). A save
// that fails the span scan gives the scan's error; a missing element gives its
// field's empty value.
Result<WorldDetails> parseWorld(std::string_view main, const std::string& saveID);

// A season's place in the calendar (0 for spring … 3 for winter, compared in
// lower case), or -1 for a name that is none of the four.
int seasonIndex(std::string_view season);

// Days elapsed since Spring 1 of year 1 for a date (the season compared in
// lower case; an unknown season counts as spring).
int64_t daysElapsed(int year, std::string_view season, int day);

}  // namespace tamsell::games::stardew
