// Packing and unpacking large worlds against the command-line pair
// (sha256sum + zip -6, and unzip), measured in the same run. Each side runs
// in a child process so its peak resident memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "local/archive.h"
#include "local/world.h"
#include "local/zipwrite.h"
#include "bench/measure.h"

using namespace tamsell;
using namespace tamsell::bench;
namespace fs = std::filesystem;

namespace {

// Save-like bytes: records of structured values with some randomness,
// compressing about 3:1 with deflate level 6.
void generate(const fs::path& p, size_t size, unsigned seed) {
  FILE* f = std::fopen(p.c_str(), "wb");
  std::vector<unsigned char> buf(1 << 20);
  // The xorshift steps below would stay at zero for ever from a zero state; the + 1 makes even
  // seed 0 start from 1. The same seed gives the same bytes on every run.
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  size_t left = size;
  while (left > 0) {
    size_t n = std::min(left, buf.size());
    for (size_t i = 0; i < n; i += 16) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // 22 of the 128 bits vary (4 + 6 + 8 + 3 + 1); the rest repeat every 16 bytes, which gives
      // deflate its matches.
      unsigned char rec[16] = {0x01, 0x00, static_cast<unsigned char>(x & 0x0f), 0x00,
                               static_cast<unsigned char>((x >> 8) & 0x3f), 0x42, 0x00, 0x00,
                               static_cast<unsigned char>(x >> 16), static_cast<unsigned char>((x >> 24) & 0x7),
                               0x00, 0x00, 0x80, 0x3f, static_cast<unsigned char>((x >> 32) & 1), 0x00};
      // The last record is cut short when the size isn't a multiple of 16: a file of 349525 bytes
      // ends with 5 bytes of one.
      std::memcpy(buf.data() + i, rec, std::min<size_t>(16, n - i));
    }
    std::fwrite(buf.data(), 1, n, f);
    left -= n;
  }
  std::fclose(f);
}

games::Files filesIn(const fs::path& dir) {
  games::Files files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // Keyed by the path relative to dir, so the same name can be joined to another root when
    // unpacking.
    files[fs::relative(e.path(), dir).string()] = games::diskFile(e.path(), static_cast<int64_t>(e.file_size()));
  }
  return files;
}

void runCase(const char* label, const fs::path& world, const fs::path& scratch) {
  std::printf("\n%s\n", label);
  fs::path ours = scratch / "ours.zip", theirs = scratch / "theirs.zip";
  // zip -r adds to an archive that already exists, and both cases share the scratch folder:
  // without this the second case's zip would still carry the first case's files.
  fs::remove(ours);
  fs::remove(theirs);
  // Warm the page cache for both sides alike.
  shell("cat $(find '" + world.string() + "' -type f) > /dev/null");

  // Hashing is part of the reference because the packing side asks snapshot for a hash as well.
  Measure ref = shell("cd '" + world.string() + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null && zip -q -6 -r '" +
                      theirs.string() + "' .");
  Measure pack = inChild([&] {
    fs::path work = scratch / "work";
    fs::create_directories(work);
    std::string hash;
    auto snap = local::snapshot(filesIn(world), work, &hash);
    // 1 stands for a failed snapshot and 2 for a failed zip write. The early return leaves the
    // work folder behind until main removes the scratch folder.
    if (!snap) return 1;
    auto packed = local::withManifest(*snap, "valheim", "valheim-bench-00000001", "Bench", "Bench");
    auto st = local::writeZip(ours, packed);
    fs::remove_all(work);
    return st ? 0 : 2;
  });
  // Ratios are our time over the reference's, so below 1 means ours was faster: 2 s against 4 s
  // prints 0.50.
  std::printf("  pack   ours %.2f s (peak %ld MB)   sha256sum+zip -6 %.2f s (peak %ld MB)   ratio %.2f   [status %d/%d]\n",
              pack.seconds, pack.maxRssMB, ref.seconds, ref.maxRssMB, pack.seconds / ref.seconds, pack.status,
              ref.status);
  std::printf("         archive sizes: ours %.1f MB, zip %.1f MB\n", fs::file_size(ours) / 1048576.0,
              fs::file_size(theirs) / 1048576.0);

  fs::path outRef = scratch / "unzip-ref", outOurs = scratch / "unzip-ours";
  // Both sides start without an output folder; unzip would otherwise stop to ask about overwriting
  // files.
  fs::remove_all(outRef);
  fs::remove_all(outOurs);
  // Both sides unpack our archive, so they get identical input, and the unzip status also shows
  // whether an ordinary tool can read what we wrote.
  Measure unref = shell("unzip -q '" + ours.string() + "' -d '" + outRef.string() + "'");
  Measure unpack = inChild([&] {
    fs::path work = scratch / "work2";
    fs::create_directories(work);
    // Takes the same game and ID that withManifest was given when packing.
    auto un = local::unzipWorld({.path = ours}, "valheim", "valheim-bench-00000001", work, {});
    if (!un) {
      std::fprintf(stderr, "%s\n", un.error().message.c_str());
      return 1;
    }
    std::vector<games::WorldFile> targets;
    for (const auto& [name, f] : un->files) targets.push_back({name, outOurs / name});
    auto st = local::writeWorld(targets, un->files);
    fs::remove_all(work);
    return st ? 0 : 2;
  });
  std::printf("  unpack ours %.2f s (peak %ld MB)   unzip -q %.2f s (peak %ld MB)   ratio %.2f   [status %d/%d]\n",
              unpack.seconds, unpack.maxRssMB, unref.seconds, unref.maxRssMB, unpack.seconds / unref.seconds,
              unpack.status, unref.status);
  // In the first case the two unpacked trees hold about 1 GB together, so they go before the next
  // case starts.
  fs::remove_all(outRef);
  fs::remove_all(outOurs);
}

}  // namespace

int main(int argc, char** argv) {
  // The folder is deleted with everything in it at the end, one named on the command line
  // included, so it must not hold anything worth keeping. The random suffix keeps runs at the same
  // time apart.
  fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("tamsell-bench-" + randomID(8));
  fs::create_directories(scratch);
  fs::path many = scratch / "many", single = scratch / "single";
  fs::create_directories(many / "worlds_local" / "Bench");
  fs::create_directories(single);
  // A large world: a few big files and a few hundred small ones (500 MB).
  size_t bigs[] = {180 << 20, 120 << 20, 60 << 20, 40 << 20};
  for (size_t i = 0; i < 4; i++) generate(many / "worlds_local" / "Bench" / fmt::format("big{}.db", i), bigs[i], i + 1);
  // The remaining 100 MB, split into 300 files of 349525 bytes each; with the four big ones that
  // makes the 304 files in the label.
  size_t small = (500 << 20) - (400 << 20);
  for (size_t i = 0; i < 300; i++) {
    // Seeds 100 to 399 stay clear of the big files' 1 to 4, so no two files share a seed.
    generate(many / "worlds_local" / "Bench" / fmt::format("chunk{:03}", i), small / 300, 100 + i);
  }
  generate(single / "world.db", 200 << 20, 7);
  std::printf("bench_archive: cores %u\n", std::thread::hardware_concurrency());
  runCase("500 MB world in 304 files", many, scratch);
  runCase("200 MB world in one file", single, scratch);
  fs::remove_all(scratch);
  return 0;
}
