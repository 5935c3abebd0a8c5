/*
 * Runs one command line. Help and version are answered at once; otherwise runCli picks a row of
 * commands(), sorts the remaining arguments into options, flags and positionals by that row's
 * lists, and calls its handler with them. Handlers that need a token get it through readToken,
 * which reads the stream runCli put into Args. Failures end with status 1 and a message on err.
 */
#include "tools/tamsellctl/cli.h"

#include <algorithm>

#include "base/files.h"
#include "base/version.h"

namespace tamsell::cli {

bool Args::has(std::string_view flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }

std::string Args::option(const std::string& name, std::string fallback) const {
  auto it = options.find(name);
  return it == options.end() ? fallback : it->second;
}

std::string usageText() {
  std::string s = "usage: tamsellctl <command>\n   or: tamsellctl --version\n\ncommands:\n";
  for (const auto& c : commands()) {
    std::string line = "  ";
    for (const auto& w : c.words) line += w + " ";
    line += c.usage;
    // At least two spaces before the description, even after a long row, so
    // the manual page (help2man) and the bash completion can tell them apart.
    s += fmt::format("{:<51}  {}\n", line, c.help);
  }
  return s;
}

Result<std::string> readToken(const std::string& source, const Args& a) {
  // A token is short: no more than this is read.
  constexpr size_t kMaxToken = 4096;
  std::string t;
  if (source == "-") {
    if (!a.in) return fail("there is no standard input to read the token from");
    // Asks for one byte more than allowed: 4096 bytes pass, while a 4097th proves the input too
    // long without reading the rest.
    t.resize(kMaxToken + 1);
    a.in->read(t.data(), static_cast<std::streamsize>(t.size()));
    t.resize(static_cast<size_t>(a.in->gcount()));
    if (t.size() > kMaxToken) return fail("standard input holds more than a token");
  } else {
    std::error_code ec;
    // A failure to get the size isn't reported here; readFile below gives the error if the file
    // can't be read.
    if (auto size = fs::file_size(source, ec); !ec && size > kMaxToken) return failf("{} holds more than a token", source);
    auto file = readFile(source);
    if (!file) return fail(file.error());
    t = std::move(*file);
  }
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  if (t.empty()) return fail(source == "-" ? std::string("standard input holds no token") : source + " holds no token");
  return t;
}

int runCli(std::span<const std::string> argv, std::ostream& out, std::ostream& err, std::istream& in) {
  if (argv.empty() || argv[0] == "help" || argv[0] == "--help" || argv[0] == "-h") {
    (argv.empty() ? err : out) << usageText();
    return argv.empty() ? 1 : 0;
  }
  if (argv[0] == "--version") {
    out << "tamsellctl " << buildVersion() << "\n";
    return 0;
  }
  // The longest row whose words begin the arguments.
  const Command* best = nullptr;
  for (const auto& c : commands()) {
    // This has to come first: std::equal with three iterators would read past the end of a shorter
    // argv.
    if (c.words.size() > argv.size()) continue;
    if (!std::equal(c.words.begin(), c.words.end(), argv.begin())) continue;
    if (!best || c.words.size() > best->words.size()) best = &c;
  }
  if (!best) {
    err << fmt::format("tamsellctl doesn't know the command \"{}\"; run \"tamsellctl help\" for the list.\n", argv[0]);
    return 1;
  }
  Args args;
  args.in = &in;
  args.err = &err;
  for (size_t i = best->words.size(); i < argv.size(); i++) {
    const std::string& a = argv[i];
    // Without a "=" find returns npos and name is the whole argument; "--mode=replace" gives
    // "--mode".
    std::string name = a.substr(0, a.find('='));
    if (std::find(best->valueOptions.begin(), best->valueOptions.end(), name) != best->valueOptions.end()) {
      if (name.size() < a.size()) {
        args.options[name] = a.substr(name.size() + 1);
      } else if (i + 1 < argv.size()) {
        // The next argument is taken as the value whatever it looks like, even with leading
        // dashes, and ++i keeps it from being parsed again.
        args.options[name] = argv[++i];
      } else {
        err << fmt::format("the option {} needs a value.\n", name);
        return 1;
      }
    } else if (a.size() > 2 && a.starts_with("--")) {
      if (std::find(best->allowedFlags.begin(), best->allowedFlags.end(), a) == best->allowedFlags.end()) {
        err << fmt::format("the option {} isn't known here.\n", a);
        return 1;
      }
      args.flags.push_back(a);
    } else {
      args.positional.push_back(a);
    }
  }
  if (args.positional.size() < best->minArgs || args.positional.size() > best->maxArgs) {
    std::string words;
    for (const auto& w : best->words) words += w + " ";
    err << fmt::format("usage: tamsellctl {}{}\n", words, best->usage);
    return 1;
  }
  Status st = best->run(args, out);
  if (!st) {
    std::string msg = st.error().display();
    // A message that brings its own line break doesn't get a second one.
    err << msg << (msg.ends_with('\n') ? "" : "\n");
    return 1;
  }
  return 0;
}

}  // namespace tamsell::cli
