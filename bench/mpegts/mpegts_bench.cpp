// Slicing and section reassembly over a real transport stream, with a plain memory copy of the
// same bytes as the peer to compare against.

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mpegts/pat.h"
#include "mpegts/pmt.h"
#include "mpegts/psi.h"
#include "mpegts/sdt.h"
#include "mpegts/slicer.h"

namespace {

using namespace vexa::mpegts;

const std::vector<std::uint8_t>& Fixture() {
  static const std::vector<std::uint8_t> data = [] {
    std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/testdata/h264_aac.ts", std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return data;
}

// The fixture's table packets (PAT, PMT, SDT), back to back.
const std::vector<std::uint8_t>& TablePackets() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> out;
    Slicer s;
    for (auto p = s.Begin(Fixture()); p; p = s.Next())
      if (p->PID() == 0 || p->PID() == 17 || p->PID() == 4096)
        out.insert(out.end(), p->Data(), p->Data() + kPacketSize);
    return out;
  }();
  return data;
}

// Peer: copying the bytes once, chunk by chunk.
void BM_Memcpy(benchmark::State& state) {
  const auto& data = Fixture();
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> dst(chunk);
  for (auto _ : state) {
    for (std::size_t off = 0; off < data.size(); off += chunk) {
      const std::size_t n = std::min(chunk, data.size() - off);
      std::memcpy(dst.data(), data.data() + off, n);
      benchmark::DoNotOptimize(dst.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Memcpy)->Arg(1316)->Arg(65536);

// Slicing in UDP-sized (7 packets) and large chunks, touching every packet's PID.
void BM_Slice(benchmark::State& state) {
  const auto& data = Fixture();
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  Slicer s;
  for (auto _ : state) {
    unsigned pids = 0;
    for (std::size_t off = 0; off < data.size(); off += chunk) {
      const std::size_t n = std::min(chunk, data.size() - off);
      for (auto p = s.Begin(std::span(data).subspan(off, n)); p; p = s.Next()) pids += p->PID();
    }
    benchmark::DoNotOptimize(pids);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Slice)->Arg(1316)->Arg(1321)->Arg(65536);

// Reassembling and checking (CRC) the fixture's PAT, PMT and SDT sections.
void BM_SectionReassembly(benchmark::State& state) {
  const auto& data = TablePackets();
  PSI pat, pmt, sdt;
  long sections = 0;
  for (auto _ : state) {
    for (std::size_t off = 0; off + kPacketSize <= data.size(); off += kPacketSize) {
      const TS p(data.data() + off);
      PSI& psi = p.PID() == 0 ? pat : p.PID() == 17 ? sdt : pmt;
      psi.Assemble(p, [&](const vexa::Status& st) { sections += st.ok(); });
    }
  }
  benchmark::DoNotOptimize(sections);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["sections/s"] =
      benchmark::Counter(static_cast<double>(sections), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SectionReassembly);

// Reassembly plus parsing of each section into tables, as the demuxer does on a change.
void BM_SectionParse(benchmark::State& state) {
  const auto& data = TablePackets();
  PSI pat_psi, pmt_psi, sdt_psi;
  for (auto _ : state) {
    std::size_t items = 0;
    for (std::size_t off = 0; off + kPacketSize <= data.size(); off += kPacketSize) {
      const TS p(data.data() + off);
      if (p.PID() == 0) {
        pat_psi.Assemble(p, [&](const vexa::Status& st) {
          PAT t;
          if (st.ok() && t.ParsePatSection(pat_psi.Payload()).ok()) items += t.Items.size();
        });
      } else if (p.PID() == 17) {
        sdt_psi.Assemble(p, [&](const vexa::Status& st) {
          SDT t;
          if (st.ok() && t.ParseSdtSection(sdt_psi.Payload()).ok()) items += t.Items.size();
        });
      } else {
        pmt_psi.Assemble(p, [&](const vexa::Status& st) {
          PMT t;
          if (st.ok() && t.ParsePmtSection(pmt_psi.Payload()).ok()) items += t.Items.size();
        });
      }
    }
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SectionParse);

// Emitting a three-entry PMT, as the muxer does before every key frame.
void BM_Packetize(benchmark::State& state) {
  PMT pmt;
  for (PID pid : {101, 102, 103}) {
    PmtItem item;
    item.SetType(0x0F);
    item.SetPID(pid);
    pmt.Items.push_back(item);
  }
  pmt.Finalize();
  Packet packet{};
  packet[0] = kSyncByte;
  for (auto _ : state) {
    PsiPacketizer p = pmt.Packetizer();
    while (p.Next(MutableTS(packet.data()))) benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}
BENCHMARK(BM_Packetize);

}  // namespace

BENCHMARK_MAIN();
