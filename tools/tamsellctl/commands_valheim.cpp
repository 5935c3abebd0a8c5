// valheim ...: Valheim-only commands.
#include "tools/tamsellctl/cli.h"

namespace tamsell::cli {

std::vector<Command> valheimCommands() { return {}; }

}  // namespace tamsell::cli
