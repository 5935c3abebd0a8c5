// Errors are values: every fallible operation returns Result<T> or Status.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "wire/vocabulary.h"

namespace tamsell {

// The few fixed errors that callers recognise by identity rather than by text.
enum class Fixed {
  None,
  Conflict,          // "someone else uploaded a newer version of this farm"
  GroupGone,         // "that group isn't on this computer any more"
  UnsyncedProgress,  // "you have progress on this farm that isn't uploaded yet"
  NoCharacters,      // "this game has no characters to choose between in a world"
  NotExist,          // a file or folder that does not exist (callers may test for it)
  Cancelled,         // "the request was cancelled": a stop request ended the work
  StillWriting,      // a world's files changed while they were read: try again once they settle
  DiskFull,          // no space left on the disk (or over quota)
};

struct Error {
  std::string message;     // a complete sentence for the user
  std::string code;        // the refusal's code word (wire::Code) the front end recognises; may be empty
  Fixed fixed = Fixed::None;
  // A refusal only the user can put right (a coded one, or a world that is
  // missing, doubled or unreadable): asking again before something changes
  // can't help.
  bool userFix = false;
  int status = 0;          // the HTTP status of a server's refusal, 0 otherwise
  int retryAfter = 0;      // seconds a server asked to be left alone (a 429's Retry-After), 0 otherwise
  std::string subject;     // what a refusal is about (a group's ID), for the front end's remedy

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(wire::Code c, std::string msg) : message(std::move(msg)), code(wire::word(c)) {}

  bool is(Fixed f) const { return fixed == f; }
  bool hasCode() const { return !code.empty(); }
  bool needsUser() const { return userFix || hasCode(); }
  Error forUser() const {
    Error e = *this;
    e.userFix = true;
    return e;
  }

  // "prefix: message"-style wrapping that keeps code and identity, so a wrapped
  // fixed error is still recognised. `format` holds one "{}" for the inner message.
  Error wrap(std::string_view format) const {
    Error e = *this;
    e.message = fmt::format(fmt::runtime(format), message);
    return e;
  }

  // How the UI service presents an error: "code: message" when coded; the
  // conflict and unsynced-progress errors with the words "conflict" and "unsynced".
  std::string display() const {
    if (!code.empty()) return code + ": " + message;
    if (fixed == Fixed::Conflict) return std::string(wire::word(wire::Code::Conflict)) + ": " + message;
    if (fixed == Fixed::UnsyncedProgress) return std::string(wire::word(wire::Code::Unsynced)) + ": " + message;
    return message;
  }
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// A coded refusal (wire::Code::TooBig, wire::Code::GameRunning, ...).
template <typename... Args>
Error codedError(wire::Code code, fmt::format_string<Args...> f, Args&&... args) {
  return Error(code, fmt::format(f, std::forward<Args>(args)...));
}

// The shared fixed errors.
Error errConflict();
Error errGroupGone();
Error errUnsyncedProgress();
Error errNoCharacters();
Error errCancelled();

inline Status ok() { return {}; }

}  // namespace tamsell
