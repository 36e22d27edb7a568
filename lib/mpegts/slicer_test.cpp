/*
 * Tests the slicer by feeding it chunks and checking what comes back: views into the chunk, the
 * straddling packet rebuilt in the slicer's buffer, sync errors, empty chunks and early stops. It
 * also checks that every way of cutting a stream yields each packet once, and that slicing a real
 * file allocates nothing. Packets carry a sequence number in every byte, so a returned view can be
 * matched to the packet it should be.
 */
#include "mpegts/slicer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mpegts/test_util.h"

namespace vexa::mpegts {
namespace {

// A packet whose bytes after the sync byte carry its sequence number, so views can be matched.
void PutPacket(std::vector<std::uint8_t>& out, std::uint8_t seq) {
  out.push_back(kSyncByte);
  // Byte i holds (seq + i) mod 256, so neighbouring packets differ at every position after the
  // sync byte.
  for (std::size_t i = 1; i < kPacketSize; ++i) out.push_back(static_cast<std::uint8_t>(seq + i));
}

bool IsPacket(TS ts, std::uint8_t seq) {
  if (ts.Data()[0] != kSyncByte) return false;
  for (std::size_t i = 1; i < kPacketSize; ++i)
    if (ts.Data()[i] != static_cast<std::uint8_t>(seq + i)) return false;
  return true;
}

// Copies are taken inside the loop because a view may point into the slicer's own buffer, which is
// valid only until the next call.
std::vector<TS> SliceAll(Slicer& s, std::span<const std::uint8_t> chunk, std::vector<Packet>* copies) {
  std::vector<TS> out;
  for (auto p = s.Begin(chunk); p; p = s.Next()) {
    out.push_back(*p);
    if (copies)
      copies->push_back([&] {
        Packet c;
        std::copy(p->Data(), p->Data() + kPacketSize, c.begin());
        return c;
      }());
  }
  return out;
}

TEST(SlicerTest, GarbageThenPacketsThenPartial) {
  // 12 garbage bytes, two whole packets at offsets 12 and 200, then the first 12 bytes of packet
  // 3: 12 + 376 + 12 = 400.
  std::vector<std::uint8_t> chunk(12, 0x00);
  PutPacket(chunk, 1);
  PutPacket(chunk, 2);
  std::vector<std::uint8_t> third;
  PutPacket(third, 3);
  chunk.insert(chunk.end(), third.begin(), third.begin() + 12);
  ASSERT_EQ(chunk.size(), 400u);

  Slicer s;
  auto packets = SliceAll(s, chunk, nullptr);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].Data(), chunk.data() + 12) << "a view into the chunk";
  EXPECT_EQ(packets[1].Data(), chunk.data() + 200);
  EXPECT_TRUE(s.Err().ok());
  EXPECT_EQ(s.Pending(), 12u);

  // The next chunk's first 176 bytes complete the pending packet without a sync check, even
  // when they hold no sync byte at all.
  std::vector<std::uint8_t> next(third.begin() + 12, third.end());
  std::replace(next.begin(), next.end(), std::uint8_t{0x47}, std::uint8_t{0x48});
  std::vector<std::uint8_t> want(third.begin(), third.begin() + 12);
  want.insert(want.end(), next.begin(), next.end());
  // The continuation is 176 bytes, so packet 4 starts at offset 176 of this chunk and comes back
  // as a view there.
  PutPacket(next, 4);
  std::vector<Packet> copies;
  packets = SliceAll(s, next, &copies);
  ASSERT_EQ(packets.size(), 2u);
  // The first packet is rebuilt in the slicer's buffer, so it is checked through its copy and not
  // its view.
  EXPECT_TRUE(std::equal(want.begin(), want.end(), copies[0].begin()));
  EXPECT_EQ(packets[1].Data(), next.data() + 176);
  EXPECT_TRUE(IsPacket(packets[1], 4));
  EXPECT_TRUE(s.Err().ok());
  EXPECT_EQ(s.Pending(), 0u);
}

TEST(SlicerTest, SyncError) {
  const std::vector<std::uint8_t> junk(300, 0x11);
  Slicer s;
  EXPECT_FALSE(s.Begin(junk).has_value());
  ASSERT_FALSE(s.Err().ok());
  EXPECT_EQ(s.Err().error().Text(), "ts slicer: sync error");

  // While a packet is pending, the same bytes just complete it.
  std::vector<std::uint8_t> start;
  PutPacket(start, 9);
  start.resize(100);
  // 100 bytes starting with a sync byte become pending, and Err is fine because the chunk was used
  // up.
  EXPECT_FALSE(s.Begin(start).has_value());
  EXPECT_TRUE(s.Err().ok());
  auto p = s.Begin(junk);
  // Completing the pending packet needs 88 bytes of junk, so byte 100 of the result is the first
  // junk byte.
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Data()[0], kSyncByte);
  EXPECT_EQ(p->Data()[100], 0x11);
  // Within a chunk the slicer cuts at fixed steps without looking at byte 0.
  auto q = s.Next();
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Data(), junk.data() + 88);
  EXPECT_FALSE(s.Next().has_value());
  EXPECT_TRUE(s.Err().ok());
  // 300 − 88 − 188 = 24 junk bytes stay pending for the next chunk.
  EXPECT_EQ(s.Pending(), 300u - 88u - 188u);
}

TEST(SlicerTest, EveryChunkingYieldsEachPacketOnce) {
  std::vector<std::uint8_t> stream;
  // 20 packets, 3760 bytes. The steps cover single bytes, cuts just before, at and after a packet,
  // and a chunk larger than the whole stream.
  for (std::uint8_t i = 0; i < 20; ++i) PutPacket(stream, static_cast<std::uint8_t>(i * 3));
  for (std::size_t step : {1u, 7u, 187u, 188u, 189u, 376u, 1000u, 4000u}) {
    Slicer s;
    std::vector<Packet> copies;
    for (std::size_t off = 0; off < stream.size(); off += step) {
      const std::size_t n = std::min(step, stream.size() - off);
      SliceAll(s, std::span<const std::uint8_t>(stream.data() + off, n), &copies);
      EXPECT_TRUE(s.Err().ok()) << step;
    }
    ASSERT_EQ(copies.size(), 20u) << step;
    for (std::uint8_t i = 0; i < 20; ++i)
      EXPECT_TRUE(IsPacket(TS(copies[i].data()), static_cast<std::uint8_t>(i * 3))) << step;
  }
}

TEST(SlicerTest, EmptyChunkAndNotComplete) {
  Slicer s;
  // With nothing pending, an empty chunk leaves skip_ equal to its size of 0, so Err reports
  // success.
  EXPECT_FALSE(s.Begin({}).has_value());
  EXPECT_TRUE(s.Err().ok());
  std::vector<std::uint8_t> two;
  PutPacket(two, 0);
  PutPacket(two, 1);
  ASSERT_TRUE(s.Begin(two).has_value());
  // Stopping before the chunk is used up is reported.
  EXPECT_EQ(s.Err().error().Text(), "ts slicer: not complete");
}

TEST(SlicerTest, NoAllocationPerPacket) {
  const auto data = testing::ReadFile(testing::Fixture("h264_aac.ts"));
  ASSERT_GT(data.size(), 100000u);
  Slicer s;
  long packets = 0;
  const long before = testing::g_allocations.load();
  // 1321 = 7 × 188 + 5, so each chunk boundary moves 5 bytes further into a packet and straddling
  // packets keep occurring.
  for (std::size_t off = 0; off < data.size(); off += 1316 + 5) {
    const std::size_t n = std::min<std::size_t>(1316 + 5, data.size() - off);
    for (auto p = s.Begin(std::span(data).subspan(off, n)); p; p = s.Next()) ++packets;
    if (!s.Err().ok()) ADD_FAILURE() << s.Err().error().Text();
  }
  EXPECT_EQ(testing::g_allocations.load() - before, 0);
  // The counter does see allocations.
  auto probe = std::make_unique<int>(1);
  EXPECT_GT(testing::g_allocations.load() - before, 0);
  // Every packet of the fixture is counted once, whatever the chunk boundaries.
  EXPECT_EQ(packets, static_cast<long>(data.size() / kPacketSize));
}

}  // namespace
}  // namespace vexa::mpegts
