// The four audio assemblers share one shape; one table covers them all.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "encoding/aac/aac.h"
#include "encoding/eac3/eac3.h"
#include "encoding/mp2/mp2.h"
#include "encoding/mp3/mp3.h"

namespace vexa::encoding {
namespace {

using Bytes = std::vector<uint8_t>;

struct Kind {
  std::string name;
  size_t capacity;
  std::function<std::unique_ptr<transport::stream::Encoder>()> make;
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
  void SetUp() override {
    log::SetStderrSink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override { log::SetStderrSink({}); }
  std::vector<std::string> lines_;
};

TEST_F(AudioEncoders, AssembleDecodeClear) {
  for (const auto& k : Kinds()) {
    auto enc = k.make();
    EXPECT_EQ(transport::stream::AsVideoEncoder(enc.get()), nullptr) << k.name;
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
    auto enc = k.make();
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
    EXPECT_NE(lines_[0].find(" " + k.name + " buffer overflow\n"), std::string::npos) << lines_[0];
    // A piece larger than the whole buffer into an empty encoder leaves it empty.
    enc->Clear();
    enc->Assemble(Bytes(k.capacity + 4464, 4));
    EXPECT_TRUE(enc->Frame().empty()) << k.name;
    EXPECT_EQ(lines_.size(), 2u) << k.name;
  }
}

}  // namespace
}  // namespace vexa::encoding
