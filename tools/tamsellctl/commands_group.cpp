// group ... and invite ...: support commands for group servers and invites.
#include "group/api.h"
#include "tools/tamsellctl/cli.h"

namespace tamsell::cli {

namespace {

// The server's hello answer; the token is read from a file or standard input,
// sent, and never printed.
Status groupHello(const Args& a, std::ostream& out) {
  auto token = readToken(a.positional[1], a);
  if (!token) return fail(token.error());
  group::API api(a.positional[0], *token);
  auto answer = api.helloInfo();
  if (!answer) return fail(answer.error());
  printJson(out, *answer);
  return ok();
}

// The rows that talk to a group server's API.
std::vector<Command> apiCommands() {
  return {
      {{"group", "hello"}, "<serverUrl> <tokenFile|->", 2, 2, {},
       "ask a group server whether it answers and accepts the token (read from a file, or - for standard input)",
       groupHello},
  };
}

}  // namespace

std::vector<Command> groupCommands() { return apiCommands(); }

}  // namespace tamsell::cli
