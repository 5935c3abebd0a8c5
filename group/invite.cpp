/*
 * Makes and reads invites, which come in two forms. The short form is a prefix and an
 * eight-character code that doubles as the group's token; the server's address is looked up in an
 * online directory. The long form packs address and token into base64url JSON and needs no
 * directory. shareableInvite tries to register the short form and falls back to the long one, and
 * parseInvite accepts both.
 */
#include "group/invite.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/http.h"
#include "base/text.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "group/api.h"

namespace tamsell::group {

namespace {

constexpr const char* kDefaultDirectory = "https://invites.tamsell.app";
// Accepted when an invite is read; the functions that make invites write kInvitePrefix instead.
constexpr std::string_view kOldPrefix = "RUD-";

// Encodes three bytes as four characters. A remainder of one byte gives two characters and two
// bytes give three, without padding: "M" becomes "TQ" and "Ma" becomes "TWE".
std::string base64url(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += abc[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
  }
  return out;
}

// URL-safe alphabet, no padding; anything else (padding included) fails.
std::optional<std::string> unbase64url(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A remainder of one character carries 6 bits, too few for a byte, so no valid text has this
  // length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    // Older bits may be shifted out at the top. That does no harm, since at most 12 low bits are
    // waiting to be used at a time.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // "TQ" and "TR" would both give "M", but R leaves 0001 in the four unused bits and is refused,
  // so a byte string has a single accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // stray bits: not canonical
  return out;
}

// Shared by the decoding failures in parseInvite, so bad base64url, bad JSON and a missing address
// read the same to the user.
const Error kNotRight("that invite code doesn't look right");

}  // namespace

// An unset or empty variable selects the default. Trailing slashes are removed because the callers
// append paths that begin with one.
std::string directoryBase() {
  const char* env = std::getenv("TAMSELL_DIRECTORY_URL");
  std::string base = env && *env ? env : kDefaultDirectory;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The length must match the eight characters normalizeCode requires, or makeInvite would never
// choose the short form.
std::string newInviteCode() { return randomCode(8); }

std::optional<std::string> normalizeCode(std::string_view typed) {
  std::string s = std::string(trimSpace(typed));
  std::erase_if(s, [](char c) { return c == ' ' || c == '-' || c == '\t'; });
  // The lambda takes an unsigned char because toupper is undefined for negative values, which a
  // plain char can hold outside ASCII.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  // The dash is already gone, so prefix and code make 3 + 8 = 11 characters. The length test
  // protects an eight-character code that happens to begin with TAM.
  if (s.size() == 11 && s.starts_with("TAM")) s.erase(0, 3);
  if (s.size() != 8) return std::nullopt;
  for (char c : s) {
    if (kIDAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  }
  return s;
}

// Hashes the exact characters, so the code has to be normalised first; lower case would give
// another hash and the lookup would miss.
std::string codeHash(std::string_view code) { return sha256Hex(code); }

Result<std::string> makeLongInvite(const std::string& serverUrl, const std::string& token) {
  // parseInvite makes the same check, so an address it would refuse is stopped before it goes into
  // an invite.
  if (auto st = checkServerAddress(serverUrl); !st) return fail(st.error());
  return std::string(kInvitePrefix) + base64url(dumpJson(Json{{"u", serverUrl}, {"t", token}}));
}

Result<std::string> makeInvite(const std::string& serverUrl, const std::string& token) {
  if (auto st = checkServerAddress(serverUrl); !st) return fail(st.error());
  auto code = normalizeCode(token);
  // The token must already be in normalised form. One that differs in case or has dashes would
  // come back changed from parseInvite and no longer match, so it goes into a long invite.
  if (code && *code == token) return std::string(kInvitePrefix) + token;
  return makeLongInvite(serverUrl, token);
}

Result<std::string> lookupInvite(const std::string& code, const std::string& base) {
  HttpRequest req;
  // The lookup sends the hash and not the code, which is also the group's token. registerInvite
  // does send the code itself.
  req.url = base + "/api/invites/" + codeHash(code);
  auto res = httpDo(req);
  if (!res) {
    return fail("couldn't reach Tamsell to look up that invite code. Check your internet connection and try again");
  }
  if (res->status == 404) return fail("That invite code wasn't found. Check it with whoever sent it.");
  if (res->status == 429) return fail(tooManyFailures(res->retryAfter, "the invite directory"));
  if (res->status == 200) {
    auto j = parseJson(res->body);
    std::string url = j ? getOr<std::string>(*j, "url", "") : "";
    // A 200 with an unreadable body or no url isn't a success; it falls through to the general
    // error below.
    if (!url.empty()) return url;
  }
  return failf("couldn't look up that invite code (error {}). Try again in a minute", res->status);
}

Status registerInvite(const std::string& serverUrl, const std::string& code, const std::string& base) {
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/invites";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = dumpJson(Json{{"code", code}, {"url", serverUrl}});
  auto res = httpDo(req);
  if (!res) return fail(res.error());
  if (res->status == 200 || res->status == 201) return ok();
  // shareableInvite recognises this case by the words "another group", so the two texts have to
  // change together.
  if (res->status == 409) return fail("that code already belongs to another group");
  if (res->status == 429) return fail(tooManyFailures(res->retryAfter, "the invite directory"));
  return failf("invite directory error {}", res->status);
}

Result<Invite> parseInvite(std::string_view typed, const std::string& base) {
  // Tried first, and it means a network request. A long invite is too long to pass as a code, so
  // it goes on to the decoding below.
  if (auto code = normalizeCode(typed)) {
    auto url = lookupInvite(*code, base);
    if (!url) return fail(url.error());
    if (auto st = checkServerAddress(*url); !st) return fail(st.error());
    return Invite{*url, *code};
  }
  // Starts again from the typed text, because normalizeCode drops dashes and changes case, and
  // both carry meaning in base64url.
  std::string s = std::string(trimSpace(typed));
  if (s.starts_with(kInvitePrefix)) s.erase(0, kInvitePrefix.size());
  if (s.starts_with(kOldPrefix)) s.erase(0, kOldPrefix.size());
  auto bytes = unbase64url(s);
  if (!bytes) return fail(kNotRight);
  auto j = parseJson(*bytes);
  if (!j || !j->is_object()) return fail(kNotRight);
  Invite inv{getOr<std::string>(*j, "u", ""), getOr<std::string>(*j, "t", "")};
  if (inv.serverUrl.empty()) return fail(kNotRight);
  if (auto st = checkServerAddress(inv.serverUrl); !st) return fail(st.error());
  return inv;
}

Result<std::string> shareableInvite(const std::string& serverUrl, const std::string& token, int tries,
                                    const std::string& base, const SleepFn& sleep) {
  auto made = makeInvite(serverUrl, token);
  if (!made) return made;
  std::string invite = *made;
  // A short invite is a four-character prefix plus eight. The long form can't be that short: even
  // with empty values its JSON has 15 characters, which encode to 20. Long invites need no
  // registration and are returned at once.
  if (invite.size() != 12 || !invite.starts_with(kInvitePrefix)) return invite;
  for (int i = 0; i < tries; i++) {
    if (i > 0) {
      // The pause grows by three seconds per attempt. With tries at 3 the waits are 3 and 6
      // seconds, and there is none before the first attempt or after the last.
      auto wait = std::chrono::seconds(3 * i);
      if (sleep) {
        sleep(wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
    auto st = registerInvite(serverUrl, token, base);
    if (st) return invite;
    // Another group's code, or a directory that won't hear this address for now: the long invite.
    if (st.error().message.find("another group") != std::string::npos || st.error().status == 429) break;
  }
  // Reached when the attempts are used up or broken off, and at once when tries is 0. The invite
  // still works because it carries the address itself.
  return makeLongInvite(serverUrl, token);
}

}  // namespace tamsell::group
