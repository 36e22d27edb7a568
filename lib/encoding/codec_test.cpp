// The codec table and the assemblers that carry its values.
#include "encoding/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "encoding/aac/aac.h"
#include "encoding/eac3/eac3.h"
#include "encoding/encoder.h"
#include "encoding/h262/h262.h"
#include "encoding/h264/h264.h"
#include "encoding/h265/h265.h"
#include "encoding/mp2/mp2.h"
#include "encoding/mp3/mp3.h"

namespace vexa::encoding {
namespace {

TEST(CodecTable, RowsAreIndexedByCodec) {
  for (size_t i = 0; i < kCodecs.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(kCodecs[i].codec), i);
    EXPECT_EQ(&Info(kCodecs[i].codec), &kCodecs[i]);
  }
  // A value outside the table reads as the row of no codec.
  EXPECT_EQ(Info(static_cast<Codec>(200)).codec, Codec::kNone);
}

TEST(CodecTable, PmtClassesMapToTheCodecsCarried) {
  struct Case {
    mpegts::StreamType type;
    Codec want;
  } cases[] = {
      {mpegts::StreamType::kMPEG2Video, Codec::kH262},
      {mpegts::StreamType::kH264, Codec::kH264},
      {mpegts::StreamType::kH265, Codec::kH265},
      {mpegts::StreamType::kMP2, Codec::kMP2},
      {mpegts::StreamType::kMP3, Codec::kMP3},
      {mpegts::StreamType::kAAC, Codec::kAAC},
      {mpegts::StreamType::kEAC3, Codec::kEAC3},
      // Streams the system does not carry get no codec.
      {mpegts::StreamType::kPrivateData, Codec::kNone},
      {mpegts::StreamType::kMPEG1Video, Codec::kNone},
      {mpegts::StreamType::kMPEG4Visual, Codec::kNone},
      {mpegts::StreamType::kLATM, Codec::kNone},
      {mpegts::StreamType::kAC3, Codec::kNone},
      {mpegts::StreamType::kTeletext, Codec::kNone},
      {mpegts::StreamType::kSCTE35, Codec::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(CodecOfStreamType(c.type), c.want) << static_cast<int>(c.type);
}

TEST(CodecTable, EveryAssemblerCarriesItsCodec) {
  struct Case {
    std::function<std::unique_ptr<Encoder>()> make;
    Codec codec;
    const char* name;
    bool video;
  } cases[] = {
      {[] { return h262::VideoH262::New(); }, Codec::kH262, "VideoH262", true},
      {[] { return h264::VideoH264::New(); }, Codec::kH264, "VideoH264", true},
      {[] { return h265::VideoH265::New(); }, Codec::kH265, "VideoH265", true},
      {[] { return mp2::AudioMP2::New(); }, Codec::kMP2, "AudioMP2", false},
      {[] { return mp3::AudioMP3::New(); }, Codec::kMP3, "AudioMP3", false},
      {[] { return aac::AudioAAC::New(); }, Codec::kAAC, "AudioAAC", false},
      {[] { return eac3::AudioEAC3::New(); }, Codec::kEAC3, "AudioEAC3", false},
  };
  for (const auto& c : cases) {
    auto enc = c.make();
    EXPECT_EQ(enc->GetCodec(), c.codec) << c.name;
    EXPECT_EQ(Info(c.codec).name, c.name);
    EXPECT_EQ(IsVideo(c.codec), c.video) << c.name;
    EXPECT_EQ(IsAudio(c.codec), !c.video) << c.name;
    // The kind check answers what the type is: a video assembler is reached through it.
    EXPECT_EQ(AsVideoEncoder(enc.get()) != nullptr, c.video) << c.name;
    if (c.video) {
      EXPECT_EQ(static_cast<Encoder*>(AsVideoEncoder(enc.get())), enc.get()) << c.name;
    }
  }
  EXPECT_EQ(AsVideoEncoder(static_cast<Encoder*>(nullptr)), nullptr);
}

// An assembler that is not a video encoder but names a video codec.
class Pretender final : public Encoder {
 public:
  explicit Pretender(Codec c) : Encoder(c) {}
  void Assemble(std::span<const uint8_t>) override {}
  void Clear() override {}
  void DecodeFrame() override {}
  std::span<const uint8_t> Frame() const override { return {}; }
  bool IsReady() const override { return false; }
};

TEST(CodecTable, OnlyVideoEncodersCarryVideoCodecs) {
  // Naming a video codec without the video interface would let the kind check hand out an
  // interface the object lacks; the codec is dropped instead.
  Pretender fake(Codec::kH264);
  EXPECT_EQ(fake.GetCodec(), Codec::kNone);
  EXPECT_EQ(AsVideoEncoder(&fake), nullptr);
  Pretender audio(Codec::kAAC);
  EXPECT_EQ(audio.GetCodec(), Codec::kAAC);
}

}  // namespace
}  // namespace vexa::encoding
