// valheim ...: Valheim-only commands.
#include "games/registry.h"
#include "games/valheim/valheim.h"
#include "tools/tamsellctl/cli.h"

namespace tamsell::cli {

namespace {

// A character file's summary, as it would be shared with the group.
Status valheimCharacter(const Args& a, std::ostream& out) {
  const auto* game = dynamic_cast<const games::ValheimGame*>(games::gameByID("valheim"));
  if (!game) return fail("this build has no Valheim adapter");
  auto c = game->Character(a.positional[0], nullptr);
  if (!c) return fail(c.error());
  printJson(out, c->Summary);
  return ok();
}

}  // namespace

std::vector<Command> valheimCommands() {
  return {
      {{"valheim", "character"}, "<file.fch>", 1, 1, {}, "a character file's summary", valheimCharacter},
  };
}

}  // namespace tamsell::cli
