/*
 * Tests the archive code against real files and real zips, with exact error texts where the
 * wording matters to the user. Malformed archives are built directly with minizip, because the
 * project's own zip writer can't produce them, and go through unzipWorld. Well-formed ones come
 * from zipBytes, writeZip or backupLocal and are read back to compare contents. The fixture gives
 * a test its own random folder, whose "work" subfolder takes snapshots and extracted entries;
 * TearDown deletes the whole tree. One test races a writer thread against snapshot, and the last
 * two drive backups through a minimal game adapter.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <minizip/zip.h>

#include "base/files.h"
#include "base/random.h"
#include "base/sha256.h"
#include "local/archive.h"
#include "local/work.h"
#include "local/world.h"
#include "local/zipwrite.h"

namespace tamsell::local {
namespace {

using games::File;
using games::Files;

// Copies the bytes into a string of its own, so the result stays valid after the file object goes
// and can be compared with a later state of the disk.
std::string content(const games::FilePtr& f) { return std::string(f->Bytes().value()); }

// Compressible, not-all-zero bytes.
std::string pseudoText(size_t n, unsigned seed) {
  std::string s;
  s.reserve(n);
  unsigned x = seed;
  while (s.size() < n) {
    // A linear congruential step; unsigned overflow wraps by definition, so the same seed gives
    // the same bytes on every run. With seed 1, x becomes 1103527590, so x >> 16 is 16838 and x >>
    // 8 is 4310654, and the first line reads <item id="838">71</item>.
    x = x * 1103515245 + 12345;
    s += fmt::format("<item id=\"{}\">{}</item>\n", (x >> 16) % 1000, (x >> 8) % 97);
  }
  // The loop stops at or past n, usually in the middle of an item, so the tail is cut to give
  // exactly n bytes. The size tests below rely on that.
  s.resize(n);
  return s;
}

// Owns the scratch tree. Tests put their inputs under root and hand work() to the code under test,
// which lets them check that nothing was left there.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps tests running at the same time, or a tree left by a crashed run, from
    // colliding.
    root = fs::temp_directory_path() / ("tamsell-archive-" + randomID(8));
    fs::create_directories(root / "work");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path work() const { return root / "work"; }

  // An archive with exactly these entries (names and bytes as given).
  static std::string archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    Files f;
    std::string out;
    // zipBytes takes a map; duplicate names need minizip directly.
    zlib_filefunc64_def io;
    (void)io;
    // The function is static and can't reach root, so its temporary zip sits directly in the
    // system's temp folder and is removed below.
    fs::path tmp = fs::temp_directory_path() / ("tamsell-dup-" + randomID(8) + ".zip");
    zipFile zf = zipOpen64(tmp.c_str(), APPEND_STATUS_CREATE);
    for (const auto& [name, data] : entries) {
      // Zero-initialised, so the entry gets no timestamp and the archive depends on nothing but
      // the names and data passed in.
      zip_fileinfo zi{};
      zipOpenNewFileInZip64(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0);
      zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size()));
      zipCloseFileInZip(zf);
    }
    // Closing writes the zip's central directory, so the file must be closed before it is read
    // back; read earlier, it would not be a complete archive.
    zipClose(zf, nullptr);
    out = readFile(tmp).value();
    fs::remove(tmp);
    return out;
  }

  static std::string manifest(const std::string& game, const std::string& id, std::vector<std::string> files) {
    // Built with the production manifestJson, so the refusal tests differ from a valid manifest
    // just in the values they choose. The file list is taken as given, including names that must
    // be refused.
    games::Manifest m;
    m.Game = game;
    m.ID = id;
    m.Name = "World";
    m.Files = std::move(files);
    return dumpJson(manifestJson(m));
  }

  fs::path root;
};

TEST_F(ArchiveTest, UnzipRefusals) {
  const std::string id = "terraria-w-12345678";
  // Puts a manifest for the right game and save ID in front of the given entries. The cases can
  // then vary the listed names and the stored entries separately.
  auto withM = [&](std::vector<std::string> listed, std::vector<std::pair<std::string, std::string>> extra) {
    extra.insert(extra.begin(), {"tamsell.json", manifest("terraria", id, listed)});
    return archive(extra);
  };
  // The cases with bad names list a file that the archive doesn't contain. They still expect the
  // complaint about the name, which fixes the order: names are checked before missing entries. In
  // "same entry twice" two names are listed and two entries stored, so comparing counts would not
  // notice; the duplicate itself has to be caught.
  struct Case {
    const char* name;
    std::string zip;
    std::string game;
    std::string want;  // empty: accepted
  } cases[] = {
      {"the world itself", withM({"world.wld"}, {{"world.wld", "w"}}), "terraria", ""},
      {"other save ID", archive({{"tamsell.json", manifest("terraria", "terraria-x-1", {"world.wld"})}, {"world.wld", "w"}}),
       "terraria", "the download is a different world (terraria terraria-x-1), so it wasn't opened"},
      {"other game", archive({{"tamsell.json", manifest("valheim", id, {"world.wld"})}, {"world.wld", "w"}}), "terraria",
       "the download is a different world (valheim terraria-w-12345678), so it wasn't opened"},
      {"climbs out", withM({"../world.wld"}, {}), "terraria",
       "the downloaded world has a file Tamsell won't write: \"../world.wld\""},
      {"just ..", withM({".."}, {}), "terraria", "the downloaded world has a file Tamsell won't write: \"..\""},
      {"absolute", withM({"/etc/passwd"}, {}), "terraria",
       "the downloaded world has a file Tamsell won't write: \"/etc/passwd\""},
      {"backslash", withM({"a\\b.wld"}, {}), "terraria",
       "the downloaded world has a file Tamsell won't write: \"a\\\\b.wld\""},
      {"dot element", withM({"a/./b"}, {}), "terraria", "the downloaded world has a file Tamsell won't write: \"a/./b\""},
      {"manifest itself", withM({"tamsell.json"}, {}), "terraria",
       "the downloaded world has a file Tamsell won't write: \"tamsell.json\""},
      {"directory", withM({"worlds/"}, {}), "terraria",
       "the downloaded world has a file Tamsell won't write: \"worlds/\""},
      {"stray entry", withM({"world.wld"}, {{"world.wld", "w"}, {"evil.sh", "x"}}), "terraria",
       "the downloaded world has a file its manifest doesn't list: \"evil.sh\""},
      {"missing entry", withM({"world.wld", "world.twld"}, {{"world.wld", "w"}}), "terraria",
       "downloaded save is missing files"},
      {"same entry twice", withM({"world.wld", "world.twld"}, {{"world.wld", "w"}, {"world.wld", "w2"}}), "terraria",
       "the downloaded archive is damaged: File already exists"},
      {"unreadable manifest", archive({{"tamsell.json", "{\"files\": 3"}, {"world.wld", "w"}}), "terraria",
       "the downloaded world's manifest is unreadable"},
      // A member's crafted 1.6 KB archive: refused before anything walks it.
      {"a manifest nested 50,000 deep",
       archive({{"tamsell.json", std::string(50000, '[') + std::string(50000, ']')}, {"world.wld", "w"}}), "terraria",
       "the downloaded world's manifest is unreadable"},
      {"no manifest", archive({{"world.wld", "w"}}), "terraria", "the downloaded world has no manifest, so it wasn't opened"},
      {"not a zip", "PK\x03\x04 but nothing else", "terraria", "the downloaded archive is damaged: Not a zip archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list of expected names is left empty because these games must bring a manifest, which
    // takes its place.
    auto got = unzipWorld({.bytes = c.zip}, c.game, id, work(), {});
    // Comparing texts instead of success flags makes a case fail when the archive is refused for
    // another reason than the intended one, and also when it is accepted by mistake.
    EXPECT_EQ(got ? "" : got.error().message, c.want);
  }
}

TEST_F(ArchiveTest, StardewWithoutManifest) {
  // Without a manifest these names decide what is extracted: they are required, and anything
  // beyond them is skipped. With a manifest an unlisted entry is an error instead, as the "stray
  // entry" case above shows.
  std::vector<std::string> expected = {"Farm_1", "SaveGameInfo"};
  auto ok = unzipWorld({.bytes = archive({{"Farm_1", "main"}, {"SaveGameInfo", "info"}, {"notes.txt", "x"}})}, "",
                       "Farm_1", work(), expected);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->files.size(), 2u);  // the extra entry is ignored
  EXPECT_FALSE(ok->manifest);
  EXPECT_EQ(content(ok->files.at("Farm_1")), "main");
  auto missing = unzipWorld({.bytes = archive({{"Farm_1", "main"}})}, "stardew", "Farm_1", work(), expected);
  EXPECT_EQ(missing.error().message, "downloaded save is missing files");
}

TEST_F(ArchiveTest, ExtractionNeverFillsTheDisk) {
  // An entry whose headers claim 33 MiB but that inflates to 40 MiB: stopped, and
  // the partial file (on disk, being above the memory limit) is removed.
  std::string big(40 << 20, 'a');
  fs::path p = root / "lie.zip";
  zipFile zf = zipOpen64(p.c_str(), APPEND_STATUS_CREATE);
  zip_fileinfo zi{};
  // The raw flag (the 1 after the level) makes minizip store the bytes as handed over, without
  // compressing them. The compressed data and the sizes can then be supplied separately, which is
  // what lets the headers disagree with the content.
  ASSERT_EQ(zipOpenNewFileInZip4_64(zf, "world.wld", &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 1, -MAX_WBITS,
                                    8, Z_DEFAULT_STRATEGY, nullptr, 0, 0, 0, 0),
            ZIP_OK);
  // An upper bound for the compressed size. The single deflate call with Z_FINISH below needs room
  // for the whole output, or it would not return Z_STREAM_END.
  uLongf n = compressBound(big.size());
  std::string z(n, '\0');
  z_stream s{};
  // Negative window bits give a raw Deflate stream without the zlib header and checksum, which is
  // the form a zip entry holds.
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  s.next_in = reinterpret_cast<Bytef*>(big.data());
  s.avail_in = static_cast<uInt>(big.size());
  s.next_out = reinterpret_cast<Bytef*>(z.data());
  s.avail_out = static_cast<uInt>(z.size());
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  // avail_out now counts the unused bytes at the end of the buffer; taking them off leaves just
  // the compressed stream.
  z.resize(z.size() - s.avail_out);
  deflateEnd(&s);
  zipWriteInFileInZip(zf, z.data(), static_cast<unsigned>(z.size()));
  // Declares 33 MiB with the checksum of the first 33 MiB. A reader that stopped there would find
  // both size and checksum in order, so the surplus shows up only if it looks for data past the
  // declared end. The 33 MiB also exceed the 32 MiB memory limit, which sends the extraction to
  // disk.
  zipCloseFileInZipRaw64(zf, 33 << 20, crc32(0, reinterpret_cast<const Bytef*>(big.data()), 33 << 20));
  zipWriteInFileInZip(zf, nullptr, 0);
  zipOpenNewFileInZip64(zf, "tamsell.json", &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0);
  // The manifest is honest and lists the entry, so the archive passes the name checks and reaches
  // extraction. It comes after the world here, so its place in the archive must not matter.
  std::string m = manifest("terraria", "terraria-w-1", {"world.wld"});
  zipWriteInFileInZip(zf, m.data(), static_cast<unsigned>(m.size()));
  zipCloseFileInZip(zf);
  zipClose(zf, nullptr);

  auto got = unzipWorld({.path = p}, "terraria", "terraria-w-1", work(), {});
  ASSERT_FALSE(got);
  // The message must name the entry; its remaining words are left open.
  EXPECT_NE(got.error().message.find("\"world.wld\""), std::string::npos) << got.error().message;
  EXPECT_TRUE(fs::is_empty(work()));

  // Declared sizes over the world limit are refused before anything is extracted.
  auto limited = unzipWorld({.path = p}, "terraria", "terraria-w-1", work(), {}, 1 << 20);
  // The limit passed here is 1 MiB and the headers declare 33 MiB, so the declared size is enough
  // for a refusal.
  EXPECT_EQ(limited.error().message,
            "the downloaded world is larger than any world Tamsell shares, so it wasn't opened");
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST_F(ArchiveTest, ZipRoundTripManyBlocksAndZeroDates) {
  ASSERT_TRUE(writeFile(root / "disk.bin", pseudoText(300000, 7)));
  // One source on disk and three in memory, so both ways of reading an entry go through the same
  // packer.
  Files files{{"a/disk.bin", games::diskFile(root / "disk.bin", 300000)},
              {"b.txt", File::inMemory(pseudoText(5000, 3))},
              {"empty", File::inMemory("")},
              {"exact", File::inMemory(pseudoText(8192, 5))}};
  PackOptions small;
  // With 4096-byte blocks, the 300000 bytes make 74 blocks, the last one partial; 5000 bytes make
  // one full block and one of 904; 8192 bytes make exactly two, where an extra or missing final
  // block would show.
  small.blockSize = 4096;  // many blocks, one that ends exactly on a boundary
  auto zip = zipBytes(withManifest(files, "valheim", "valheim-w-1", "W", "W"), small).value();
  auto back = unzipWorld({.bytes = zip}, "valheim", "valheim-w-1", work(), {});
  ASSERT_TRUE(back) << back.error().message;
  // Five entries were packed, but the manifest is returned in its own field and doesn't count as a
  // world file.
  ASSERT_EQ(back->files.size(), 4u);
  for (const auto& [name, f] : files) EXPECT_EQ(content(back->files.at(name)), content(f)) << name;
  EXPECT_EQ(back->manifest->Files, (std::vector<std::string>{"a/disk.bin", "b.txt", "empty", "exact"}));
  EXPECT_EQ(back->manifest->LocalName, "W");
  // Every local header carries a zero date and time and the Deflate method.
  size_t at = 0, headers = 0;
  while ((at = zip.find("PK\x03\x04", at)) != std::string::npos) {
    // Bytes 8 and 9 of a local header hold the method, low byte first, so Deflate (8) reads 08 00.
    // The explicit length is needed because the string contains a NUL.
    EXPECT_EQ(zip.substr(at + 8, 2), std::string("\x08\x00", 2));
    // Bytes 10 to 13 hold the time and then the date. Keeping them zero means the same world
    // doesn't give different archive bytes just because it was packed later.
    EXPECT_EQ(zip.substr(at + 10, 4), std::string(4, '\0'));
    at += 4;
    headers++;
  }
  // The four files and the manifest.
  EXPECT_EQ(headers, 5u);
  // The file on disk compresses the same through the default path.
  ASSERT_TRUE(writeZip(root / "out.zip", files));
  // This archive was written without a manifest, so it is opened as a Stardew Valley world with
  // its names passed in.
  auto fromDisk = unzipWorld({.path = root / "out.zip"}, "stardew", "x", work(), {"a/disk.bin", "b.txt", "empty", "exact"});
  ASSERT_TRUE(fromDisk) << fromDisk.error().message;
  EXPECT_EQ(content(fromDisk->files.at("a/disk.bin")), content(files.at("a/disk.bin")));
}

// The general-purpose flags of each entry, by name, from the central
// directory, and the same from the local headers.
std::map<std::string, std::pair<int, int>> entryFlags(const std::string& zip) {
  // Zip fields are little-endian. The casts to uint8_t stop bytes of 0x80 and above from turning
  // negative and spoiling the combined value.
  auto u16 = [&](size_t at) { return static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8; };
  std::map<std::string, std::pair<int, int>> out;
  for (size_t at = 0; (at = zip.find("PK\x01\x02", at)) != std::string::npos; at += 4) {
    // In a central directory record the flags are at offset 8, the name's length at 28 and the
    // name at 46.
    out[zip.substr(at + 46, u16(at + 28))].first = u16(at + 8);
  }
  for (size_t at = 0; (at = zip.find("PK\x03\x04", at)) != std::string::npos; at += 4) {
    // A local header is laid out differently: flags at 6, name length at 26, name at 30. Both
    // copies are collected because readers differ in which one they trust.
    out[zip.substr(at + 30, u16(at + 26))].second = u16(at + 6);
  }
  return out;
}

TEST_F(ArchiveTest, NonAsciiNamesAreMarkedUtf8) {
  // A 1.6.13 farm named in Cyrillic: its main file carries the farm's name.
  const std::string farm = "\u0421\u0442\u0430\u0440\u0434\u044c\u044e_412345678";
  // The hex escape ends at the underscore, which is no hex digit, so the name holds the single
  // byte E9 followed by "_1".
  const std::string latin1 = "Caf\xe9_1";  // not UTF-8: no claim that it is
  Files files{{farm, File::inMemory("<SaveGame/>")},
              {"SaveGameInfo", File::inMemory("<Farmer/>")},
              {latin1, File::inMemory("x")}};
  auto zip = zipBytes(files).value();
  auto flags = entryFlags(zip);
  ASSERT_EQ(flags.size(), 3u);
  // 0x800 is bit 11 of the flags, which declares the name to be UTF-8. It has to be set in both
  // headers, and stays clear for plain ASCII names, which read the same either way.
  EXPECT_EQ(flags[farm].first & 0x800, 0x800);
  EXPECT_EQ(flags[farm].second & 0x800, 0x800);
  EXPECT_EQ(flags["SaveGameInfo"].first & 0x800, 0);
  EXPECT_EQ(flags["SaveGameInfo"].second & 0x800, 0);
  EXPECT_EQ(flags[latin1].first & 0x800, 0);
  // The name that isn't UTF-8 is among the expected ones, so it must come back byte for byte or
  // the download would count as missing a file.
  auto back = unzipWorld({.bytes = zip}, "stardew", "x", work(), {farm, "SaveGameInfo", latin1});
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(content(back->files.at(farm)), "<SaveGame/>");

  // Archives from older copies carry no flag; their names read the same.
  auto old = archive({{farm, "<SaveGame/>"}, {"SaveGameInfo", "<Farmer/>"}});
  // Checks the premise first: if minizip had set the flag itself, the rest would say nothing about
  // unmarked names.
  ASSERT_EQ(entryFlags(old)[farm].first & 0x800, 0);
  auto oldBack = unzipWorld({.bytes = old}, "stardew", "x", work(), {farm, "SaveGameInfo"});
  ASSERT_TRUE(oldBack) << oldBack.error().message;
  EXPECT_EQ(content(oldBack->files.at(farm)), "<SaveGame/>");
}

TEST_F(ArchiveTest, HashAndSnapshot) {
  // Pins the hash format: name, NUL, size in decimal, NUL, then the bytes. For "a" holding "xy"
  // that is the six bytes a, NUL, 2, NUL, x, y. The literal is split because "\02" would be read
  // as one octal escape.
  EXPECT_EQ(hashFiles({{"a", File::inMemory("xy")}}).value(), sha256Hex(std::string("a\0" "2\0xy", 6)));
  ASSERT_TRUE(writeFile(root / "one", "first file"));
  ASSERT_TRUE(writeFile(root / "two", "second"));
  Files onDisk{{"one", games::diskFile(root / "one", 10)}, {"two", games::diskFile(root / "two", 6)}};
  Files inMemory{{"two", File::inMemory("second")}, {"one", File::inMemory("first file")}};
  // The hash must depend neither on where the bytes are kept nor on the order in which the entries
  // were given.
  EXPECT_EQ(hashFiles(onDisk).value(), hashFiles(inMemory).value());
  EXPECT_NE(hashFiles(onDisk).value(), hashFiles({{"one", File::inMemory("first file")}}).value());

  std::string hash;
  auto snap = snapshot(onDisk, work(), &hash).value();
  EXPECT_EQ(hash, hashFiles(onDisk).value());
  EXPECT_TRUE(snap.at("one")->path().empty());  // small worlds stay in memory
  // The new text has the same ten bytes in length as the old, so a snapshot that still read from
  // the original file would return it without any size mismatch.
  ASSERT_TRUE(writeFile(root / "one", "changed!!!"));
  EXPECT_EQ(content(snap.at("one")), "first file");

  // Above the memory limit every entry is copied into the work folder.
  std::string big = pseudoText((32 << 20) + 1, 9);
  ASSERT_TRUE(writeFile(root / "big", big));
  Files large{{"big", games::diskFile(root / "big", static_cast<int64_t>(big.size()))}};
  auto snapBig = snapshot(large, work(), &hash).value();
  EXPECT_EQ(snapBig.at("big")->path().parent_path(), work());
  EXPECT_TRUE(snapBig.at("big")->path().filename().string().starts_with("snap-"));
  EXPECT_EQ(hash, hashFiles(large).value());
  // A file that grew after it was listed is not snapshotted as if complete.
  Files stale{{"two", games::diskFile(root / "two", 3)}};
  EXPECT_FALSE(snapshot(stale, work(), &hash));
}

TEST_F(ArchiveTest, ASnapshotNeverMixesTwoSaves) {
  // The game rewrites a file in place, over and over, between two saves of
  // the same size: every snapshot is one of them, or is refused as changing.
  const size_t size = 8 << 20;
  const std::string first = pseudoText(size, 1), second = pseudoText(size, 2);
  fs::path live = root / "live";
  ASSERT_TRUE(writeFile(live, first));
  std::atomic<bool> done{false};
  std::thread game([&] {
    // Opened without truncation and written by position, so the file keeps its 8 MiB throughout.
    // The size can't give the change away, and the snapshot has to notice it in another way.
    int fd = ::open(live.c_str(), O_WRONLY | O_CLOEXEC);
    for (int round = 0; !done; round++) {
      // Round 0 writes the second text, since the file starts out with the first; from then on
      // they alternate. A round takes 128 writes of 64 KiB, leaving the file mixed for most of it.
      const std::string& next = round % 2 ? first : second;
      for (size_t at = 0; at < size && !done; at += 1 << 16) {
        (void)::pwrite(fd, next.data() + at, std::min<size_t>(1 << 16, size - at), static_cast<off_t>(at));
      }
    }
    ::close(fd);
  });
  Files files{{"live", games::diskFile(live, static_cast<int64_t>(size))}};
  int refused = 0;
  // Only EXPECT checks are used until the join: an ASSERT would return while the thread is still
  // joinable, and its destructor would then end the whole test program.
  for (int i = 0; i < 12; i++) {
    std::string hash;
    auto snap = snapshot(files, work(), &hash);
    if (!snap) {
      EXPECT_TRUE(snap.error().is(Fixed::StillWriting)) << snap.error().message;
      refused++;
      continue;
    }
    std::string got = content(snap->at("live"));
    EXPECT_TRUE(got == first || got == second) << "a snapshot mixing two saves of the file";
    // The hash comes from the same pass as the copy, so it must describe the bytes that were kept,
    // not those the file held a moment later.
    EXPECT_EQ(hash, hashFiles({{"live", File::inMemory(got)}}).value());
  }
  done = true;
  game.join();
  // If no attempt was refused, the snapshots and the rewrites never overlapped, and the checks
  // above would have proved nothing.
  EXPECT_GT(refused, 0) << "the rewrites were never seen";
}

TEST_F(ArchiveTest, AFullDiskIsSaidInPlainWords) {
  Files files{{"big", File::inMemory(pseudoText(1 << 20, 3))}};
  // Linux's /dev/full accepts being opened but fails writes with "no space left on device", so a
  // full disk can be tested without filling one.
  Status st = writeZip("/dev/full", files);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Fixed::DiskFull)) << st.error().message;
  EXPECT_TRUE(st.error().message.starts_with("Your disk is full: ")) << st.error().message;
  EXPECT_TRUE(st.error().message.ends_with("(no space left on device)")) << st.error().message;

  Error e = ioError("create", root / "sub" / "f", EACCES);
  // For a denied write the message names the containing folder, "sub", not the file, since that is
  // where the permission is lacking.
  EXPECT_EQ(e.message, "Tamsell can't write into " + (root / "sub").string() + " (permission denied)");
  EXPECT_TRUE(ioError("read", root / "f", ENOENT).is(Fixed::NotExist));
}

TEST_F(ArchiveTest, SafeZipNames) {
  // Dots matter only when they make up a whole path element, so "..a" and "a.." pass while ".."
  // and "a/../b" don't.
  for (const char* good : {"world.wld", "worlds_local/My World.fwl", "a/b/c", "..a", "a..", "é"}) {
    EXPECT_TRUE(safeZipName(good)) << good;
  }
  for (const char* bad : {"", "tamsell.json", "/abs", "..", "../a", "a/../b", "a/./b", "./a", "a//b", "a/", "a\\b"}) {
    EXPECT_FALSE(safeZipName(bad)) << bad;
  }
}

TEST_F(ArchiveTest, WriteWorldRefusesUnknownEntriesFirst) {
  fs::path saves = root / "saves";
  fs::create_directories(saves);
  ASSERT_TRUE(writeFile(saves / "world.wld", "old world"));
  // The "sub" folder doesn't exist yet; the successful write further down has to create it.
  std::vector<games::WorldFile> targets{{"world.wld", saves / "world.wld"}, {"world.twld", saves / "sub" / "world.twld"}};
  Files withStray{{"world.wld", File::inMemory("new")}, {"world.twld", File::inMemory("t")}, {"x", File::inMemory("?")}};
  EXPECT_EQ(writeWorld(targets, withStray).error().message, "Tamsell doesn't know where x goes in this world");
  // Two of the three entries do have a target, so the untouched file shows that names are matched
  // before the first one is written.
  EXPECT_EQ(readFile(saves / "world.wld").value(), "old world");
  // The opposite mismatch: a target without an entry is refused too, so a world can't end up half
  // new and half old.
  EXPECT_EQ(writeWorld(targets, {{"world.wld", File::inMemory("new")}}).error().message,
            "downloaded world has no world.twld");

  ASSERT_TRUE(writeFile(work() / "file-big", "extracted"));
  Files good{{"world.wld", games::diskFile(work() / "file-big", 9)}, {"world.twld", File::inMemory("t")}};
  ASSERT_TRUE(writeWorld(targets, good));
  EXPECT_EQ(readFile(saves / "world.wld").value(), "extracted");
  EXPECT_EQ(readFile(saves / "sub" / "world.twld").value(), "t");
  EXPECT_FALSE(pathExists(saves / ".world.wld.sync-tmp"));
  EXPECT_TRUE(pathExists(work() / "file-big"));  // the download's copy stays until its work folder goes
}

// The smallest adapter that backups need: a world is the single file <LocalName>.wld. Files
// returns that path without looking whether anything is there, which leaves missing files and
// folders for the callers to handle. Details and Placement fail, so backups have to work without
// them.
class OneFileGame : public games::Game {
 public:
  const games::GameMeta& Meta() const override { return meta_; }
  std::vector<fs::path> SaveDirs() const override { return {}; }
  Result<std::vector<games::LocalWorld>> List(const fs::path&) const override { return std::vector<games::LocalWorld>{}; }
  std::vector<games::WorldFile> Files(const fs::path& dir, const games::LocalWorld& w) const override {
    return {{w.LocalName + ".wld", dir / (w.LocalName + ".wld")}};
  }
  Status Validate(const games::Files&) const override { return ok(); }
  Result<games::SaveInfo> Summary(const games::Files&) const override { return games::SaveInfo{}; }
  Result<games::WorldDetails> Details(const games::Files&, const std::string&) const override { return fail("no"); }
  Result<Placed> Placement(const fs::path&, const std::string&, const games::Manifest&, const TakenFn&) const override {
    return fail("no");
  }

 private:
  games::GameMeta meta_{.ID = "test"};
};

TEST_F(ArchiveTest, BackupsKeepTheTenNewest) {
  OneFileGame g;
  fs::path saves = root / "saves";
  // A folder that carries the name of a world file, for the "Folder" world below.
  fs::create_directories(saves / "Folder.wld");
  games::LocalWorld w{.ID = "w-1", .LocalName = "W"};
  // No files: no backup, no error.
  EXPECT_EQ(backupLocal(g, saves, w, root, "w-1").value(), std::nullopt);
  // A world file that is a folder is refused with the folder's name.
  games::LocalWorld folder{.ID = "f-1", .LocalName = "Folder"};
  EXPECT_EQ(readWorld(g, saves, folder).error().message,
            "Tamsell doesn't recognise the folder Folder.wld in this world, so it won't share or replace the world");
  // A world file that isn't there is named, and the error still says the file doesn't exist.
  auto missing = readWorld(g, saves, w);
  EXPECT_EQ(missing.error().message,
            "W.wld is missing from this world, so it wasn't read (the game may still be writing it)");
  EXPECT_TRUE(missing.error().is(Fixed::NotExist));

  ASSERT_TRUE(writeFile(saves / "W.wld", "world bytes"));
  fs::path dir = backupDir(root, "w-1");
  // Made here with ordinary permissions, so the 0700 checks below also cover folders that exist
  // before the backup.
  fs::create_directories(dir);
  // Ten old backups fill the limit exactly. The new one makes eleven, so just the oldest,
  // 2020-01-01, has to go; notes.txt is neither counted nor removed.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(writeFile(dir / fmt::format("2020-01-{:02}_00-00-00.zip", i + 1), "old"));
  ASSERT_TRUE(writeFile(dir / "notes.txt", "not a backup"));
  auto made = backupLocal(g, saves, w, root, "w-1").value();
  ASSERT_TRUE(made);
  EXPECT_FALSE(pathExists(dir / "2020-01-01_00-00-00.zip"));
  EXPECT_TRUE(pathExists(dir / "2020-01-02_00-00-00.zip"));
  EXPECT_TRUE(pathExists(dir / "notes.txt"));
  size_t zips = 0;
  for (const auto& e : fs::directory_iterator(dir)) zips += e.path().extension() == ".zip";
  EXPECT_EQ(zips, 10u);
  // The user's saves are for this user's eyes only.
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask); };
  EXPECT_EQ(mode(*made), 0600u);
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir.parent_path()), 0700u);
  auto back = unzipWorld({.path = *made}, g.Meta().ID, "w-1", work(), {});
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(content(back->files.at("W.wld")), "world bytes");
  // Like the game's archives, a backup names its world, so it can't be put back as another.
  ASSERT_TRUE(back->manifest);
  EXPECT_EQ(back->manifest->LocalName, "W");
  // The manifest inside says w-1, so opening the backup as w-9 is refused.
  EXPECT_FALSE(unzipWorld({.path = *made}, g.Meta().ID, "w-9", work(), {}));
}

TEST_F(ArchiveTest, BackupsWithinOneSecondKeepEachOther) {
  OneFileGame g;
  fs::path saves = root / "saves";
  fs::create_directories(saves);
  games::LocalWorld w{.ID = "w-2", .LocalName = "W"};
  std::vector<fs::path> made;
  // Inside this loop content is the text being saved and hides the helper function of the same
  // name, which is used again further down.
  for (const char* content : {"first", "second", "third"}) {
    ASSERT_TRUE(writeFile(saves / "W.wld", content));
    auto b = backupLocal(g, saves, w, root, "w-2");
    // Checks both layers before **b is read: the call may have failed, or have succeeded without
    // making a backup.
    ASSERT_TRUE(b && *b) << (b ? "no backup" : b.error().message);
    made.push_back(**b);
  }
  // However fast they came, each backup holds its own copy under its own name,
  // and the names sort in the order they were made.
  std::vector<fs::path> sorted = made;
  std::sort(sorted.begin(), sorted.end());
  // Backup names come from the local time, and three quick ones can share a second. They must
  // still differ and sort in the order made, because removing the oldest would otherwise pick the
  // wrong file.
  EXPECT_EQ(sorted, made);
  const char* want[] = {"first", "second", "third"};
  for (size_t i = 0; i < made.size(); i++) {
    auto back = unzipWorld({.path = made[i]}, g.Meta().ID, "w-2", work(), {});
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(content(back->files.at("W.wld")), want[i]);
  }
  for (const auto& e : fs::directory_iterator(backupDir(root, "w-2"))) {
    // Another extension here would be a temporary file that a finished backup failed to rename or
    // remove.
    EXPECT_EQ(e.path().extension(), ".zip") << "left behind: " << e.path();
  }
}

}  // namespace
}  // namespace tamsell::local
