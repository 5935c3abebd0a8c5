// Writes small synthetic Terraria worlds and player files into a folder: the
// fuzz seeds (fuzz/seeds/terraria_*) and sample input for tamsellctl.
//   terraria_samples <worlds dir> <players dir>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "games/terraria/testbuild.h"

using namespace tamsell;
using namespace tamsell::games::testbuild;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: terraria_samples <worlds dir> <players dir>\n");
    return 2;
  }
  fs::path worlds = argv[1], players = argv[2];
  fs::create_directories(worlds);
  fs::create_directories(players);
  bool ok = true;
  for (int v : {225, 240, 260, 267, 279, 300, 315, 326}) {
    WorldSpec s;
    s.version = v;
    s.name = "Sample " + std::to_string(v);
    s.worldID = v;
    s.guid = std::string(15, '\x5a') + static_cast<char>(v);
    s.on = {{"hardmode", true}, {"eye", true}, {"drunk", true}, {"ooa1", true}, {"goblin", true}};
    ok = ok && writeFile(worlds / ("sample_" + std::to_string(v) + ".wld"), buildWorld(s)).has_value();
  }
  for (int v : {225, 262, 279, 310, 318, 319}) {
    PlayerSpec p;
    p.version = v;
    p.head = 88;
    p.spawns = {{v, "Sample " + std::to_string(v)}};  // the world of the same number
    p.powers = {0, 8};
    std::string plain = playerPlain(p);
    ok = ok && writeFile(players / ("plain_" + std::to_string(v) + ".bin"), "\x01" + plain).has_value();
    ok = ok && writeFile(players / ("sample_" + std::to_string(v) + ".plr"), encryptPlayer(plain)).has_value();
  }
  return ok ? 0 : 1;
}
