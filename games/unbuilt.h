// A game whose world operations this build cannot perform yet: it has its
// description and folders, finds no worlds (saying so in the log once), and
// refuses every content operation with a plain sentence.
#pragma once

#include <mutex>

#include "games/game.h"

namespace tamsell::games {

class UnbuiltGame : public Game {
 public:
  explicit UnbuiltGame(GameMeta meta) : meta_(std::move(meta)) {}

  const GameMeta& Meta() const override { return meta_; }
  Result<std::vector<LocalWorld>> List(const fs::path& savesDir) const override;
  std::vector<WorldFile> Files(const fs::path&, const LocalWorld&) const override { return {}; }
  Status Validate(const games::Files&) const override { return fail(unavailable()); }
  Result<SaveInfo> Summary(const games::Files&) const override { return fail(unavailable()); }
  Result<WorldDetails> Details(const games::Files&, const std::string&) const override { return fail(unavailable()); }
  Result<Placed> Placement(const fs::path&, const std::string&, const Manifest&, const TakenFn&) const override {
    return fail(unavailable());
  }

 private:
  std::string unavailable() const;
  GameMeta meta_;
  mutable std::once_flag logged_;
};

}  // namespace tamsell::games
