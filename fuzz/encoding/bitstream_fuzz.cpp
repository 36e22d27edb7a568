// The bit reader, the NAL splitter and the audio assemblers on arbitrary bytes. The first
// byte chooses a sequence of reads; every read must fail cleanly at the end of the data.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/log.h"
#include "bitstream/bitstream.h"
#include "encoding/aac/aac.h"
#include "encoding/eac3/eac3.h"
#include "encoding/mp2/mp2.h"
#include "encoding/mp3/mp3.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    vexa::log::SetStderrSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);

  vexa::bitstream::Bitstream bs(in);
  std::uint8_t ops = data[0];
  for (int i = 0; i < 64; ++i) {
    bool ok = true;
    switch ((ops + i) % 4) {
      case 0: ok = bs.GetUE().ok(); break;
      case 1: ok = bs.GetSE().ok(); break;
      case 2: ok = bs.GetBits((ops + i) % 33).ok(); break;
      case 3: ok = bs.Skip((ops + i) % 17).ok(); break;
    }
    if (!ok && bs.BitsLeft() == 0) break;
  }

  vexa::bitstream::NalIterator it(in);
  std::size_t total = 0;
  while (auto nal = it.Next()) {
    for (std::uint8_t b : *nal) total += b;
  }
  volatile std::size_t sink = total;
  (void)sink;

  static auto aac = vexa::encoding::aac::AudioAAC::New();
  static auto eac3 = vexa::encoding::eac3::AudioEAC3::New();
  static auto mp2 = vexa::encoding::mp2::AudioMP2::New();
  static auto mp3 = vexa::encoding::mp3::AudioMP3::New();
  vexa::transport::stream::Encoder* encs[] = {aac.get(), eac3.get(), mp2.get(), mp3.get()};
  auto* enc = encs[data[0] % 4];
  if (data[0] & 0x80) enc->Clear();
  enc->Assemble(in);
  enc->DecodeFrame();
  volatile std::size_t n = enc->Frame().size();
  (void)n;
  return 0;
}
