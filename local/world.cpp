/*
 * Checks a world's files in the save folder, copies single files and hashes a whole set. readWorld
 * looks at each file with lstat, hands path and size to games::diskFile, and returns the set once
 * the game's Validate has accepted it. copyTo and hashFiles take the content through File::Open in
 * pieces of up to 1 MiB.
 */
#include "local/world.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/sha256.h"

namespace tamsell::local {

Error notPlainInWorld(const fs::path& path, unsigned mode) {
  Error e(fmt::format("{} in this world is {}, not a plain file, so Tamsell won't share or replace the world",
                      path.filename().string(), notPlainKind(mode)));
  e.userFix = true;
  return e;
}

Result<games::Files> readWorld(const games::Game& game, const fs::path& savesDir, const games::LocalWorld& world) {
  games::Files files;
  for (const auto& wf : game.Files(savesDir, world)) {
    // The file itself is never followed (the folders on its way are).
    struct stat st {};
    if (::lstat(wf.Path.c_str(), &st) != 0) {
      Error e = ioError("stat", wf.Path, errno);
      if (e.is(Fixed::NotExist)) {
        e.message = fmt::format("{} is missing from this world, so it wasn't read (the game may still be writing it)",
                                wf.Path.filename().string());
      }
      return fail(std::move(e));
    }
    if (S_ISDIR(st.st_mode)) {
      return failf("Tamsell doesn't recognise the folder {} in this world, so it won't share or replace the world",
                   wf.Path.filename().string());
    }
    if (!S_ISREG(st.st_mode)) return fail(notPlainInWorld(wf.Path, st.st_mode));
    files[wf.ZipName] = games::diskFile(wf.Path, st.st_size);
  }
  if (auto v = game.Validate(files); !v) return fail(v.error());
  return files;
}

Status copyTo(const fs::path& path, games::File& file) {
  // The source is opened first, so if that fails the file at path isn't truncated.
  auto reader = file.Open();
  if (!reader) return fail(reader.error());
  // Never written through a link put where the copy goes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  // O_NOFOLLOW makes open fail with ELOOP when path itself is a link, so that case gets the
  // plain-file refusal instead of an I/O error.
  if (fd < 0) return fail(errno == ELOOP ? notPlainInWorld(path, S_IFLNK) : ioError("create", path, errno));
  std::vector<char> buf(1 << 20);
  Status st = ok();
  for (;;) {
    auto got = (*reader)->read(buf.data(), buf.size());
    if (!got) {
      st = fail(got.error());
      break;
    }
    if (*got == 0) break;
    st = writeAllFd(fd, buf.data(), *got, path);
    if (!st) break;
  }
  // Closed after a failed copy too, but a close error counts only if nothing failed before it.
  if (::close(fd) != 0 && st) st = fail(ioError("close", path, errno));
  return st;
}

Result<std::string> hashFiles(const games::Files& files) {
  Sha256 h;  // std::map iterates names in ascending byte order
  std::vector<char> buf(1 << 20);
  for (const auto& [name, file] : files) {
    auto reader = file->Open();
    if (!reader) return fail(reader.error());
    int64_t size = file->Size();
    h.update(name);
    // The length is passed because "\0" as a C string is empty. Without the separators, name "a1"
    // with size 2 and name "a" with size 12 would both start as "a12".
    h.update("\0", 1);
    h.update(std::to_string(size));
    h.update("\0", 1);
    int64_t n = 0;
    for (;;) {
      auto got = (*reader)->read(buf.data(), buf.size());
      if (!got) return fail(got.error());
      if (*got == 0) break;
      h.update(buf.data(), *got);
      n += static_cast<int64_t>(*got);
    }
    // The size went into the hash ahead of the content, so with another byte count the hash would
    // describe no real file.
    if (n != size) return failf("{} changed while it was being read", name);
  }
  return h.hexDigest();
}

}  // namespace tamsell::local
