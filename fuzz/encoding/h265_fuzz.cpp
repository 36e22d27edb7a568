// The H265 assembler on arbitrary access units: one unit per input, then the same bytes split
// in two to exercise appending, decoded twice so that state kept between units is reached.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/log.h"
#include "encoding/h265/h265.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    vexa::log::SetStderrSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  static auto enc = vexa::encoding::h265::VideoH265::New();
  std::span<const std::uint8_t> in(data, size);
  for (int round = 0; round < 2; ++round) {
    enc->Clear();
    if (round == 0) {
      enc->Assemble(in);
    } else {
      enc->Assemble(in.first(size / 2));
      enc->Assemble(in.subspan(size / 2));
    }
    enc->DecodeFrame();
    volatile bool key = enc->IsKeyFrame();
    volatile int w = enc->GetResolution().first;
    (void)key;
    (void)w;
  }
  return 0;
}
