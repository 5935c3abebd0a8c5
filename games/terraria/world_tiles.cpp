/*
 * Decodes the run-length records of the tile section and hands each run to a sink, without holding
 * a large section in memory at once. readTerrariaTiles checks the size and offsets found by the
 * header reader, then pulls bytes through Pieces, a sliding window over the section. After one
 * start call, runs arrive column by column, top to bottom. A failure can follow runs already
 * delivered, so the sink's content is complete only when the status is ok.
 */
#include "games/terraria/world_tiles.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tamsell::games {

namespace {

constexpr size_t kChunk = 1 << 20;
// The longest tile record: four flag bytes, a two-byte type, frame
// coordinates, paint, wall, wall paint, liquid, the wall's high byte and a
// two-byte count.
constexpr size_t kLongestRecord = 4 + 2 + 4 + 1 + 1 + 1 + 1 + 1 + 2;
constexpr int32_t kLongestRun = 32768;

// The section's bytes, read in pieces of kChunk.
class Pieces {
 public:
  // The extra record length leaves room for the unread tail that ensure moves to the front.
  Pieces(RandomAccess& in, int64_t begin, int64_t end) : in_(in), next_(begin), end_(end) {
    buf_.resize(static_cast<size_t>(std::min<int64_t>(end - begin, kChunk)) + kLongestRecord);
  }

  // At least n bytes ahead, unless the section ends sooner.
  Status ensure(size_t n) {
    if (len_ - at_ >= n || next_ == end_) return ok();
    std::memmove(buf_.data(), buf_.data() + at_, len_ - at_);
    len_ -= at_;
    at_ = 0;
    // A read may return fewer bytes than asked for, so this repeats until the buffer is full or
    // the section ends.
    while (len_ < buf_.size() && next_ < end_) {
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_.size() - len_), end_ - next_));
      auto got = in_.readAt(next_, buf_.data() + len_, want);
      if (!got) return fail(got.error());
      if (*got == 0) {  // the file is shorter than its section table says
        cut_ = true;
        end_ = next_;
        break;
      }
      len_ += *got;
      next_ += static_cast<int64_t>(*got);
    }
    return ok();
  }
  // The pointer holds only until the next ensure, which may shift the buffer.
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(buf_.data()) + at_; }
  size_t available() const { return len_ - at_; }
  void consume(size_t n) { at_ += n; }
  // Every byte of the section was consumed.
  bool done() const { return !cut_ && at_ == len_ && next_ == end_; }

 private:
  RandomAccess& in_;
  int64_t next_, end_;
  std::vector<char> buf_;
  size_t at_ = 0, len_ = 0;
  bool cut_ = false;
};

}  // namespace

Status readTerrariaTiles(RandomAccess& in, const TerrariaWorldRead& head, TerrariaTileSink& sink, int64_t maxTiles) {
  if (!head.ok() || head.world->Partial || head.sections.size() < 3) return fail(kNotTerrariaWorld);
  const int32_t width = head.world->TilesW, height = head.world->TilesH;
  const int64_t begin = head.sections[1], end = head.sections[2];
  // The fewest bytes a column can take: a record has at least one byte and covers at most 32768
  // tiles, so a height of 1200 needs 1 and 40000 needs 2.
  const int64_t minColumnBytes = (height + kLongestRun - 1) / kLongestRun;
  if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > maxTiles ||
      end - begin < width * minColumnBytes) {
    return fail(kNotTerrariaWorld);
  }
  const auto* framed = reinterpret_cast<const uint8_t*>(head.framed.data());
  const int types = head.tileTypes;

  sink.start(width, height);
  Pieces bytes(in, begin, end);
  TerrariaTile t;
  for (int32_t x = 0; x < width; x++) {
    int32_t y = 0;
    while (y < height) {
      if (auto st = bytes.ensure(kLongestRecord); !st) return st;
      const uint8_t* start = bytes.data();
      const uint8_t* p = start;
      const uint8_t* const e = start + bytes.available();
      bool bad = false;
      // Past the end this yields 0 and sets bad, so one check before the run is used covers all
      // the reads.
      auto u8 = [&]() -> unsigned {
        if (p == e) {
          bad = true;
          return 0;
        }
        return *p++;
      };
      unsigned h1 = u8(), h2 = 0, h3 = 0, h4 = 0;
      if (h1 & 0x01) h2 = u8();
      if (h2 & 0x01) h3 = u8();
      if (h3 & 0x01) h4 = u8();
      t = TerrariaTile{};
      if (h1 & 0x02) {
        unsigned type = u8();
        if (h1 & 0x20) type |= u8() << 8;
        if (static_cast<int>(type) >= types) return fail(kNotTerrariaWorld);
        t.type = static_cast<int32_t>(type);
        // Type 21 is bit 5 of byte 2.
        if (framed[type / 8] >> (type % 8) & 1) {
          unsigned fx = u8();
          fx |= u8() << 8;
          unsigned fy = u8();
          fy |= u8() << 8;
          t.frameX = static_cast<int16_t>(fx);
          t.frameY = static_cast<int16_t>(fy);
        }
        if (h3 & 0x08) t.paint = static_cast<uint8_t>(u8());
      }
      unsigned wall = 0;
      if (h1 & 0x04) {
        wall = u8();
        if (h3 & 0x10) t.wallPaint = static_cast<uint8_t>(u8());
      }
      if (unsigned kind = (h1 >> 3) & 0x03) {
        t.liquid = static_cast<uint8_t>(u8());
        t.liquidKind = (h3 & 0x80) ? TerrariaLiquid::Shimmer : static_cast<TerrariaLiquid>(kind);
      }
      t.wires = static_cast<uint8_t>((h2 >> 1 & 0x07) | (h3 & 0x20 ? 0x08 : 0));
      t.slope = static_cast<uint8_t>(h2 >> 4 & 0x07);
      t.actuator = h3 & 0x02;
      t.inactive = h3 & 0x04;
      // The wall's high byte comes after the liquid, apart from its low byte: 0x2C and later 0x01
      // make wall 300.
      if (h3 & 0x40) wall |= u8() << 8;
      t.wall = static_cast<uint16_t>(wall);
      t.coatings = static_cast<uint8_t>(h4 >> 1 & 0x0F);
      int32_t more = 0;
      switch (h1 >> 6) {
        case 0: break;
        case 1: more = static_cast<int32_t>(u8()); break;
        default: {
          // The low byte is read in its own statement because the operands of | have no fixed
          // order. A count with its top bit set turns negative and is refused below.
          unsigned lo = u8();
          more = static_cast<int16_t>(lo | u8() << 8);
        }
      }
      // The run covers more + 1 tiles, so at y 1190 of 1200 more can be at most 9.
      if (bad || more < 0 || more >= height - y) return fail(kNotTerrariaWorld);
      bytes.consume(static_cast<size_t>(p - start));
      sink.run(x, y, more + 1, t);
      y += more + 1;
    }
  }
  if (!bytes.done()) return fail(kNotTerrariaWorld);
  return ok();
}

}  // namespace tamsell::games
