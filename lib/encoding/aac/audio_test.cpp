// The four audio assemblers share one shape; one table covers them all.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "encoding/aac/aac.h"
#include "encoding/eac3/eac3.h"
#include "encoding/frame_buffer.h"
#include "encoding/mp2/mp2.h"
#include "encoding/mp3/mp3.h"

namespace vexa::encoding {
namespace {

using Bytes = std::vector<uint8_t>;

struct Kind {
  std::string name;
  size_t capacity;
  std::function<std::unique_ptr<encoding::Encoder>()> make;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"AudioAAC", 65536, [] { return aac::AudioAAC::New(); }},
      {"AudioEAC3", 524288, [] { return eac3::AudioEAC3::New(); }},
      {"AudioMP2", 65536, [] { return mp2::AudioMP2::New(); }},
      {"AudioMP3", 65536, [] { return mp3::AudioMP3::New(); }},
  };
  return kinds;
}

class AudioEncoders : public ::testing::Test {
 protected:
  std::unique_ptr<encoding::Encoder> Make(const Kind& k) {
    auto enc = k.make();
    enc->SetReporter([this](std::string_view l) { lines_.emplace_back(l); });
    return enc;
  }
  std::vector<std::string> lines_;  // notices given, one each
};

TEST_F(AudioEncoders, AssembleDecodeClear) {
  for (const auto& k : Kinds()) {
    auto enc = Make(k);
    EXPECT_EQ(encoding::AsVideoEncoder(enc.get()), nullptr) << k.name;
    enc->Assemble(Bytes{0xFF, 0xF1, 0x50});
    enc->Assemble(Bytes{});
    enc->Assemble(Bytes{0x80, 0x02});
    EXPECT_EQ(Bytes(enc->Frame().begin(), enc->Frame().end()), (Bytes{0xFF, 0xF1, 0x50, 0x80, 0x02}))
        << k.name;
    EXPECT_FALSE(enc->IsReady()) << k.name;
    enc->DecodeFrame();
    EXPECT_TRUE(enc->IsReady()) << k.name;
    enc->Clear();
    EXPECT_FALSE(enc->IsReady()) << k.name;
    EXPECT_TRUE(enc->Frame().empty()) << k.name;
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(AudioEncoders, OversizedPieceIsDroppedAndLogged) {
  for (const auto& k : Kinds()) {
    lines_.clear();
    auto enc = Make(k);
    // Exactly the capacity fits.
    enc->Assemble(Bytes(k.capacity - 1, 1));
    enc->Assemble(Bytes(1, 2));
    EXPECT_EQ(enc->Frame().size(), k.capacity) << k.name;
    EXPECT_TRUE(lines_.empty()) << k.name;
    // One more byte does not; the unit keeps what it had.
    enc->Assemble(Bytes(1, 3));
    EXPECT_EQ(enc->Frame().size(), k.capacity) << k.name;
    EXPECT_EQ(enc->Frame().back(), 2) << k.name;
    ASSERT_EQ(lines_.size(), 1u) << k.name;
    EXPECT_EQ(lines_[0], k.name + " buffer overflow");
    // A piece larger than the whole buffer into an empty encoder leaves it empty.
    // That is the same burst (no good unit came between): no second line.
    enc->Clear();
    enc->Assemble(Bytes(k.capacity + 4464, 4));
    EXPECT_TRUE(enc->Frame().empty()) << k.name;
    EXPECT_EQ(lines_.size(), 1u) << k.name;
  }
}

// A broken source sends oversized units packet after packet: one line per burst, not one per
// dropped packet. A burst ends with a unit that was assembled whole.
TEST_F(AudioEncoders, OverflowIsLoggedOncePerBurst) {
  for (const auto& k : Kinds()) {
    lines_.clear();
    auto enc = Make(k);
    const Bytes packet(184, 5);
    auto oversized_unit = [&] {
      enc->Clear();
      for (size_t n = 0; n < k.capacity / packet.size() + 50; ++n) enc->Assemble(packet);
      EXPECT_EQ(enc->Frame().size(), k.capacity / packet.size() * packet.size()) << k.name;
    };
    auto good_unit = [&] {
      enc->Clear();
      enc->Assemble(Bytes(300, 6));
      enc->DecodeFrame();
      EXPECT_EQ(enc->Frame().size(), 300u) << k.name;
    };
    for (int i = 0; i < 20; ++i) oversized_unit();
    EXPECT_EQ(lines_.size(), 1u) << k.name;
    good_unit();
    good_unit();
    EXPECT_EQ(lines_.size(), 1u) << k.name;
    for (int i = 0; i < 5; ++i) oversized_unit();
    EXPECT_EQ(lines_.size(), 2u) << k.name;
    // An empty unit is not a good one: the burst goes on.
    enc->Clear();
    oversized_unit();
    EXPECT_EQ(lines_.size(), 2u) << k.name;
    good_unit();
    oversized_unit();
    ASSERT_EQ(lines_.size(), 3u) << k.name;
    for (const auto& l : lines_) EXPECT_EQ(l, k.name + " buffer overflow");
  }
}

// Memory is taken as units arrive: an encoder that never sees a frame holds no buffer, and one
// that does holds about the largest unit seen, never more than its cap.
TEST_F(AudioEncoders, BufferGrowsWithTheUnitsUpToItsCap) {
  FrameBuffer<65536> b;
  EXPECT_EQ(b.Allocated(), 0u);
  EXPECT_EQ(b.Append(Bytes{}), FrameBuffer<65536>::Appended::kOk);
  EXPECT_EQ(b.Allocated(), 0u);
  const Bytes piece(1000, 7);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.Append(piece), FrameBuffer<65536>::Appended::kOk);
  EXPECT_EQ(b.Allocated(), 8192u);
  b.Clear();
  EXPECT_EQ(b.Allocated(), 8192u) << "kept for the next unit";
  for (int i = 0; i < 65; ++i) (void)b.Append(piece);
  EXPECT_EQ(b.Size(), 65000u);
  EXPECT_EQ(b.Allocated(), 65536u);
  EXPECT_EQ(b.Append(piece), FrameBuffer<65536>::Appended::kBurstStart);
  EXPECT_EQ(b.Append(piece), FrameBuffer<65536>::Appended::kDropped);
  EXPECT_EQ(b.Allocated(), 65536u);
  // The bytes survive every growth step.
  for (size_t i = 0; i < b.Size(); ++i) ASSERT_EQ(b.View()[i], 7) << i;
}

}  // namespace
}  // namespace vexa::encoding
