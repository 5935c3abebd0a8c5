// invite ...: reading and making invites. Tokens are never printed on their own.
#include "group/invite.h"
#include "tools/tamsellctl/cli.h"

namespace tamsell::cli {

namespace {

Status inviteParse(const Args& a, std::ostream& out) {
  auto inv = group::parseInvite(a.positional[0], group::directoryBase());
  if (!inv) return fail(inv.error());
  printJson(out, Json{{"serverUrl", inv->serverUrl}, {"hasToken", !inv->token.empty()}});
  return ok();
}

Status inviteMake(const Args& a, std::ostream& out) {
  std::string url = a.positional[0];
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto token = readToken(a.positional[1], a);
  if (!token) return fail(token.error());
  // Registered with the directory when it is a short code; long otherwise.
  auto invite = group::shareableInvite(url, *token, 1, group::directoryBase());
  if (!invite) return fail(invite.error());
  printJson(out, Json{{"invite", *invite}, {"short", invite->size() == 12}});
  return ok();
}

}  // namespace

std::vector<Command> inviteCommands() {
  return {
      {{"invite", "parse"}, "<text>", 1, 1, {}, "the server address an invite leads to", inviteParse},
      {{"invite", "make"}, "<serverUrl> <tokenFile|->", 2, 2, {},
       "the invite to share for a group server (the token read from a file, or - for standard input)", inviteMake},
  };
}

}  // namespace tamsell::cli
