// Invite codes: the group token is an 8-character code; "TAM-" + code is the
// short invite, found through the invite directory by the code's hash; the
// long invite carries the server address and the token themselves.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "group/address.h"

namespace tamsell::group {

inline constexpr std::string_view kInvitePrefix = "TAM-";

// The directory's base address: $TAMSELL_DIRECTORY_URL, else the built-in one.
std::string directoryBase();

std::string newInviteCode();
// The code a typed text stands for, if it is one.
std::optional<std::string> normalizeCode(std::string_view typed);
std::string codeHash(std::string_view code);
// Invites are made only for addresses checkServerAddress (group/address.h) accepts.
Result<std::string> makeLongInvite(const std::string& serverUrl, const std::string& token);
// Short when the token is a code in its normal form, else long.
Result<std::string> makeInvite(const std::string& serverUrl, const std::string& token);

struct Invite {
  std::string serverUrl;
  std::string token;
};
// A short code is looked up in the directory at base; a long invite decoded.
// Either way the address it leads to must pass checkServerAddress.
Result<Invite> parseInvite(std::string_view typed, const std::string& base);

Result<std::string> lookupInvite(const std::string& code, const std::string& base);
Status registerInvite(const std::string& serverUrl, const std::string& code, const std::string& base);

// The invite to show: short once the directory has the code (tries with waits
// of 3, 6, 9 ... seconds between them), else long.
using SleepFn = std::function<void(std::chrono::seconds)>;
Result<std::string> shareableInvite(const std::string& serverUrl, const std::string& token, int tries, const std::string& base,
                            const SleepFn& sleep = {});

}  // namespace tamsell::group
