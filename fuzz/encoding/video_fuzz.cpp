// A video assembler on arbitrary access units: one unit per input, then the same bytes split in
// two to exercise appending, decoded twice so that state kept between units is reached. Built
// once per codec: VEXA_FUZZ_CODEC names h264, h265 or h262.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/log.h"
#include "encoding/h262/h262.h"
#include "encoding/h264/h264.h"
#include "encoding/h265/h265.h"

namespace {
auto NewEncoder() {
#if VEXA_FUZZ_CODEC == 264
  return vexa::encoding::h264::VideoH264::New();
#elif VEXA_FUZZ_CODEC == 265
  return vexa::encoding::h265::VideoH265::New();
#elif VEXA_FUZZ_CODEC == 262
  return vexa::encoding::h262::VideoH262::New();
#else
#error "VEXA_FUZZ_CODEC must be 262, 264 or 265"
#endif
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    vexa::log::SetStderrSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  static auto enc = NewEncoder();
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
