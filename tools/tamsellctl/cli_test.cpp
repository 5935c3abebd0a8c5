#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "tools/tamsellctl/cli.h"

namespace tamsell::cli {
namespace {

struct CliRun {
  int code;
  std::string out, err;
};

CliRun run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = runCli(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(Cli, ParsingErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"frobnicate"}, "tamsellctl doesn't know the command \"frobnicate\"; run \"tamsellctl help\" for the list.\n"},
      {{"config", "show", "extra"}, "usage: tamsellctl config show \n"},
      {{"games", "--force"}, "the option --force isn't known here.\n"},
  };
  for (const auto& c : cases) {
    CliRun r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  CliRun help = run({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("config show"), std::string::npos);
}

TEST(Cli, ConfigShowMigratesWithoutWriting) {
  fs::path dir = fs::temp_directory_path() / ("tamsell-cli-" + randomID(8));
  fs::create_directories(dir);
  ASSERT_TRUE(writeFile(dir / "config.json",
                        R"({"serverUrl":"https://old.example","token":"T","saves":{"Farm_1":{"baseVersion":2}}})"));
  setenv("TAMSELL_HOME", dir.c_str(), 1);
  CliRun r = run({"config", "show"});
  unsetenv("TAMSELL_HOME");
  ASSERT_EQ(r.code, 0) << r.err;
  Json j = parseJson(r.out).value();
  ASSERT_EQ(j["groups"].size(), 1u);
  EXPECT_EQ(j["groups"][0]["serverUrl"], "https://old.example");
  EXPECT_EQ(j["groups"][0]["token"], "T");
  EXPECT_EQ(j["groups"][0]["saves"]["Farm_1"]["baseVersion"], 2);
  EXPECT_EQ(j["configVersion"], 2);
  EXPECT_EQ(j["serverUrl"], "https://old.example");  // the mirror, as saving would write it
  EXPECT_FALSE(pathExists(dir / "config.v1.json"));
  EXPECT_FALSE(pathExists(dir / "config.v2.json"));
  EXPECT_EQ(readFile(dir / "config.json").value().substr(0, 14), R"({"serverUrl":")");
  fs::remove_all(dir);
}

TEST(Cli, GamesListsEveryRegisteredGame) {
  CliRun r = run({"games"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json j = parseJson(r.out).value();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["id"], "stardew");
  EXPECT_EQ(j[2]["id"], "valheim");
  EXPECT_FALSE(j[1]["running"].get<bool>());
}

}  // namespace
}  // namespace tamsell::cli
