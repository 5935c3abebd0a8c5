/*
 * Builds the shared errors in one place, so each identity is paired with one user-facing sentence.
 */
#include "base/error.h"

namespace tamsell {

namespace {
Error fixedError(Fixed f, const char* msg) {
  Error e(msg);
  // The code stays empty, so needsUser() is false for these errors unless forUser() marks a copy.
  e.fixed = f;
  return e;
}
}  // namespace

Error errConflict() {
  return fixedError(Fixed::Conflict, "someone else uploaded a newer version of this farm");
}
Error errGroupGone() {
  return fixedError(Fixed::GroupGone, "that group isn't on this computer any more");
}
Error errUnsyncedProgress() {
  return fixedError(Fixed::UnsyncedProgress, "you have progress on this farm that isn't uploaded yet");
}
Error errNoCharacters() {
  return fixedError(Fixed::NoCharacters, "this game has no characters to choose between in a world");
}
Error errCancelled() { return fixedError(Fixed::Cancelled, "the request was cancelled"); }

}  // namespace tamsell
