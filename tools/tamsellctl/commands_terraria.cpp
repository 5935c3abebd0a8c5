// terraria ...: Terraria-only commands.
#include "tools/tamsellctl/cli.h"

namespace tamsell::cli {

std::vector<Command> terrariaCommands() { return {}; }

}  // namespace tamsell::cli
