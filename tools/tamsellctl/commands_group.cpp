// group ... and invite ...: support commands for group servers and invites.
#include "group/api.h"
#include "tools/tamsellctl/cli.h"

namespace tamsell::cli {

namespace {

// The server's hello answer; the token is sent, never printed.
Status groupHello(const Args& a, std::ostream& out) {
  group::API api(a.positional[0], a.positional[1]);
  auto answer = api.helloInfo();
  if (!answer) return fail(answer.error());
  printJson(out, *answer);
  return ok();
}

// The rows that talk to a group server's API.
std::vector<Command> apiCommands() {
  return {
      {{"group", "hello"}, "<serverUrl> <token>", 2, 2, {}, "ask a group server whether it answers and accepts the token",
       groupHello},
  };
}

}  // namespace

std::vector<Command> groupCommands() { return apiCommands(); }

}  // namespace tamsell::cli
