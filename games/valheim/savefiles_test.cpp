// FIFOs and links among a Valheim world's files: listing never waits on one,
// and a world whose generation or chunk file is a link (or a FIFO) is
// refused, never read through it, and never replaced.
#include <gtest/gtest.h>

#include "base/files.h"
#include "games/valheim/placed.h"
#include "games/valheim/valheim.h"
#include "testing/games/saves.h"
#include "testing/games/valheim/encoder.h"

namespace tamsell::games {
namespace {

using namespace testsaves;

// A Valheim folder holding Midgard (save 2) and Asgard (save 1), and a
// private folder beside it.
struct Saves : Scratch {
  Saves() : Scratch("tamsell-vhfiles-") {
    asgard.name = "Asgard";
    asgard.uid = 12;
    vtest::writeGeneration(worlds / "Midgard", midgard, 2);
    vtest::writeGeneration(worlds / "Asgard", asgard, 1);
    setValheimDataDir(root / "data");
  }
  fs::path midgardFile(const std::string& name) const { return worlds / "Midgard" / name; }

  fs::path dir = root / "Valheim";
  fs::path worlds = dir / "worlds_local";
  vtest::WorldSpec midgard, asgard;
};

const std::string kChunk = vtest::chunkName(vtest::WorldSpec{}.chunks[0]);

TEST(ValheimSaveFiles, FifosAreNeverWaitedOn) {
  struct Case {
    const char* name;
    std::string fifo;  // under worlds_local
    Scanned want;
  } cases[] = {
      {"an old-style world file", "Evil.fwl", {{"Asgard", ""}, {"Midgard", ""}}},
      // Its name is in it: a world that can't be read isn't listed.
      {"a world's .fwl2", "Midgard/_main.2.fwl2", {{"Asgard", ""}}},
      {"a world's .chunks",
       "Midgard/_main.2.chunks",
       {{"Asgard", ""}, {"Midgard", refused("_main.2.chunks", "a named pipe")}}},
      {"a world's .db2", "Midgard/_main.2.db2", {{"Asgard", ""}, {"Midgard", refused("_main.2.db2", "a named pipe")}}},
      {"a chunk file", "Midgard/" + kChunk, {{"Asgard", ""}, {"Midgard", refused(kChunk, "a named pipe")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Saves saves;
    fifoAt(saves.worlds / c.fifo);
    EXPECT_EQ(scan(ValheimGame(), saves.dir, {saves.worlds / c.fifo}), c.want);
  }
}

TEST(ValheimSaveFiles, LinkedFilesAreRefused) {
  struct Case {
    const char* name;
    std::string link;  // in Midgard's folder, to a private copy of itself
    Scanned want;
  } cases[] = {
      {"the .fwl2", "_main.2.fwl2", {{"Asgard", ""}}},  // its name is in it: not listed
      {"the .db2", "_main.2.db2", {{"Asgard", ""}, {"Midgard", refused("_main.2.db2", "a link")}}},
      {"the .chunks", "_main.2.chunks", {{"Asgard", ""}, {"Midgard", refused("_main.2.chunks", "a link")}}},
      {"a chunk file", kChunk, {{"Asgard", ""}, {"Midgard", refused(kChunk, "a link")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Saves saves;
    fs::path at = saves.midgardFile(c.link);
    linkTo(at, saves.secret(), readFile(at).value());
    EXPECT_EQ(scan(ValheimGame(), saves.dir), c.want);
  }
}

// A download never replaces a world whose folder holds a link: the folder,
// the link and the file it leads to stay as they were.
TEST(ValheimSaveFiles, AWorldWithALinkedFileIsNotReplaced) {
  Saves saves;
  fs::path at = saves.midgardFile(kChunk);
  const std::string bytes = readFile(at).value();
  linkTo(at, saves.secret(), bytes);
  vtest::WorldSpec next = saves.midgard;
  next.netTime *= 2;
  Files download;
  for (const auto& [name, b] : vtest::generation(next, 3)) download[name] = File::inMemory(b);
  auto st = ValheimGame().ReplaceWorld(saves.dir, "Midgard", download, saves.root / "data" / "backups" / "v");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "couldn't back up your local copy, so it wasn't replaced: " + refused(kChunk, "a link"));
  EXPECT_TRUE(fs::is_symlink(at));
  EXPECT_EQ(readFile(saves.secret()).value(), bytes);
  EXPECT_TRUE(pathExists(saves.midgardFile("_main.2.ok")));
  EXPECT_FALSE(pathExists(saves.midgardFile("_main.3.ok")));
}

}  // namespace
}  // namespace tamsell::games
