// Placing a world's files into the save folder so that a crash at any moment
// leaves the old world or the new one, never a mix of both.
//
// A placement is first staged: a journal in the data folder's "placing" folder
// names every file about to be written, then each file goes to
// ".<name>.sync-tmp" beside its target (with the mode of the file it replaces).
// Once all are staged the journal turns to "placing" and the staged files are
// renamed over their targets, each replaced file kept as ".<name>.sync-old" (a
// hard link) until the placement is finished. A program killed part-way leaves
// the journal behind, and recoverPlacements finishes the placement at the next
// start (or undoes it when it can't be finished), before anything reads the world.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "records/game.h"

namespace tamsell::local {

namespace fs = std::filesystem;

struct PlacedFile {
  std::string entry;  // archive entry name
  fs::path target;
  fs::path staged;    // ".<name>.sync-tmp" beside the target
  fs::path old;       // ".<name>.sync-old": the replaced file, while placing
  bool existed = false;
};

// One placement and what the engine records once it is done.
struct Placement {
  std::string group;      // the local group ID that tracks the world
  std::string save;       // the save ID
  std::string game;
  int64_t version = 0;    // the version now in place; 0 keeps the recorded one, below 0 clears it
  std::string hash;       // the world hash of the placed files
  std::string farmer;     // the farmer made host; empty keeps the recorded one
  std::string localName;  // the world's name on disk
  std::vector<PlacedFile> files;
  std::vector<fs::path> madeDirs;  // folders made for the placement, outermost first
  std::string phase;               // "staging", "placing" or "replacing"
};

// Stages every file of the set beside its target. Refuses before writing
// anything when an entry has no target or a target has no entry. With an
// empty dataDir no journal is kept. A failure removes what was staged.
Status stageWorld(const fs::path& dataDir, const std::vector<games::WorldFile>& targets, const games::Files& files,
                  Placement& p);
// Removes what stageWorld staged, and its journal, when the placement won't go on.
void unstageWorld(const fs::path& dataDir, const Placement& p);
// Renames the staged files over their targets. A failure puts back what was
// already replaced and removes the journal.
Status placeStaged(const fs::path& dataDir, Placement& p);
// For an adapter that swaps a whole world itself in one step: a journal naming
// the files the new world will have, so its bookkeeping is found again when
// the program dies after the swap.
Status journalReplacement(const fs::path& dataDir, const std::vector<games::WorldFile>& targets, Placement& p);
// Called after each staged file is renamed over its target (tests stop a
// program at that moment); nothing by default.
extern std::function<void(const fs::path& target)> afterPlacingFile;

// Drops the kept replaced files and the journal: the placement is over.
void finishPlacement(const fs::path& dataDir, const Placement& p);

// A placement found unfinished in the journal.
struct Recovered {
  Placement placement;
  bool completed = false;  // the new files are in place; its bookkeeping is due
  std::string problem;     // what couldn't be put right, for the log
};
// Finishes or undoes every placement a killed program left. A completed one
// keeps its journal until finishPlacement, so a crash before its bookkeeping
// is saved finds it again.
std::vector<Recovered> recoverPlacements(const fs::path& dataDir);

}  // namespace tamsell::local
