// Feeds arbitrary bytes through the slicer, the section assembler and the table parsers, and
// re-emits every table that parsed, the way the demuxer and the muxer use them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mpegts/descriptors.h"
#include "mpegts/pat.h"
#include "mpegts/pmt.h"
#include "mpegts/psi.h"
#include "mpegts/sdt.h"
#include "mpegts/slicer.h"

namespace {

using namespace vexa::mpegts;

void Walk(Descriptors d) {
  if (!d.Check().ok()) return;
  for (; !d.Empty(); d = d.Next()) {
    if (d.Tag() == 0x48) {
      Desc_48 s;
      (void)s.Decode(d.First());
    } else if (d.Tag() == 0x7A) {
      Desc_7A e;
      (void)e.Decode(d.First());
    }
  }
}

// Emits a table and reassembles it; a table that parsed must come back without errors.
template <class Table>
void Reemit(Table& table) {
  table.Finalize();
  Packet p{};
  p[0] = kSyncByte;
  MutableTS ts(p.data());
  PsiPacketizer packetizer = table.Packetizer();
  PSI psi;
  int packets = 0;
  while (packetizer.Next(ts)) {
    psi.Assemble(TS(p.data()), [&](const vexa::Status& st) {
      if (!st.ok()) __builtin_trap();
    });
    ts.IncrementCC();
    // Parsed sections are at most 1024 bytes; a runaway packetizer is a bug.
    if (++packets > 64) __builtin_trap();
  }
}

void HandleSection(PSI& psi) {
  const auto section = psi.Payload();
  if (section.empty()) return;
  switch (section[0]) {
    case 0x00: {
      PAT pat;
      if (pat.ParsePatSection(section).ok()) {
        for (const PatItem& item : pat.Items) (void)item.PID();
        Reemit(pat);
      }
      break;
    }
    case 0x02: {
      PMT pmt;
      if (pmt.ParsePmtSection(section).ok()) {
        Walk(pmt.Descriptors());
        for (const PmtItem& item : pmt.Items) {
          (void)item.StreamType();
          Walk(item.Descriptors());
        }
        Reemit(pmt);
      }
      break;
    }
    case 0x42:
    case 0x46: {
      SDT sdt;
      if (sdt.ParseSdtSection(section).ok()) {
        for (const SdtItem& item : sdt.Items) Walk(item.Descriptors());
        Reemit(sdt);
      }
      break;
    }
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the chunk size, so straddling packets get exercised.
  const std::size_t chunk = 1 + ((data[0] << 8 | data[1]) % 1500);
  const std::span<const std::uint8_t> input(data + 2, size - 2);
  Slicer slicer;
  std::array<PSI, 4> assemblers;  // PID 0, 17, and two others by PID
  for (std::size_t off = 0; off < input.size(); off += chunk) {
    const auto piece = input.subspan(off, std::min(chunk, input.size() - off));
    for (auto p = slicer.Begin(piece); p; p = slicer.Next()) {
      const PID pid = p->PID();
      PSI& psi = pid == 0 ? assemblers[0] : pid == 17 ? assemblers[1] : assemblers[2 + (pid & 1)];
      psi.Assemble(*p, [&](const vexa::Status& st) {
        if (st.ok()) HandleSection(psi);
      });
      (void)p->Payload();
      if (p->HasAF() && p->Data()[4] >= 7) (void)p->PCR();
    }
    (void)slicer.Err();
  }
  Walk(Descriptors(input.first(std::min<std::size_t>(input.size(), 300))));
  return 0;
}
