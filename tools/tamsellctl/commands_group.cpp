// group ... and invite ...: support commands for group servers and invites.
#include "tools/tamsellctl/cli.h"

namespace tamsell::cli {

std::vector<Command> groupCommands() { return {}; }

}  // namespace tamsell::cli
