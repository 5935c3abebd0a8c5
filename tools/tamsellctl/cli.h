// tamsellctl: a small command-line tool for support and scripting. Commands
// are rows of one table: the words that name them, their arguments and a handler.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tamsell::cli {

struct Args {
  std::vector<std::string> positional;          // after the command words
  std::vector<std::string> flags;               // "--force" and the like
  std::map<std::string, std::string> options;   // "--mode replace" (or "--mode=replace") and the like
  std::istream* in = nullptr;                   // standard input (or a test's stand-in)
  std::ostream* err = nullptr;                  // standard error, for progress (or a test's stand-in)
  bool has(std::string_view flag) const;
  // The value of an option, or fallback when it wasn't given.
  std::string option(const std::string& name, std::string fallback = "") const;
};

// A group token from a file, or from standard input when source is "-"; never
// from the command line, where other users (and the shell's history) see it.
// Trailing line breaks and spaces are dropped; an empty token is an error.
Result<std::string> readToken(const std::string& source, const Args& a);

struct Command {
  std::vector<std::string> words;  // e.g. {"config", "show"}
  std::string usage;               // arguments after the words, for the help text
  size_t minArgs = 0;
  size_t maxArgs = 0;
  std::vector<std::string> allowedFlags;
  std::string help;
  std::function<Status(const Args&, std::ostream& out)> run;
  std::vector<std::string> valueOptions;  // options that take a value ("--mode")
};

// Every command of this build: the rows of each command family below.
const std::vector<Command>& commands();
std::vector<Command> coreCommands();      // config, games
std::vector<Command> worldCommands();     // world ... (any game)
std::vector<Command> archiveCommands();   // archive ..., stardew ...
std::vector<Command> terrariaCommands();  // terraria ...
std::vector<Command> valheimCommands();   // valheim ...
std::vector<Command> groupCommands();     // group ...
std::vector<Command> inviteCommands();    // invite ...
std::vector<Command> syncCommands();      // sync ..., group add|elsewhere
std::vector<Command> discordCommands();   // discord ...
std::vector<Command> setupCommands();     // group setup|upgrade

// Prints JSON with two-space indentation and a final line break.
void printJson(std::ostream& out, const Json& j);

// Runs argv (without the program name), reading standard input from in where
// a command does; writes the result to out, one error sentence to err.
// Returns the exit status.
int runCli(std::span<const std::string> argv, std::ostream& out, std::ostream& err, std::istream& in);

// The help text listing every command.
std::string usageText();

}  // namespace tamsell::cli
