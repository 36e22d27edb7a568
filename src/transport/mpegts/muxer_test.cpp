/*
 * Tests the muxer by building stream contexts with real encoders, feeding frames one element at a
 * time, capturing every 188-byte packet and parsing the capture back into tables and PES units.
 * The helpers at the top make contexts and synthetic frames. Output copies each packet, because
 * the muxer reuses its buffer. ReadPes rebuilds the PES units of each PID while checking sync
 * bytes and continuity counters, and ReadTables reassembles the PAT, PMT and SDT sections. Each
 * test checks one promise of the muxer: programme layout, PES header sizes, packet stuffing, table
 * repetition, version wrap, disabled elements, PCR placement or interleaving.
 */
#include "transport/mpegts/muxer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "encoding/aac/aac.h"
#include "encoding/eac3/eac3.h"
#include "encoding/h262/h262.h"
#include "encoding/h264/h264.h"
#include "encoding/h265/h265.h"
#include "encoding/mp2/mp2.h"
#include "encoding/mp3/mp3.h"
#include "mpegts/descriptors.h"
#include "mpegts/pes.h"
#include "mpegts/psi.h"

namespace vexa::transport::mpegts {
namespace {

namespace ts = vexa::mpegts;
using stream::Context;
using stream::Element;

// ---- building contexts and frames ----

std::unique_ptr<stream::Encoder> NewEncoder(const std::string& codec) {
  using namespace vexa::encoding;
  if (codec == "h262") return h262::VideoH262::New();
  if (codec == "h264") return h264::VideoH264::New();
  if (codec == "h265") return h265::VideoH265::New();
  if (codec == "mp2") return mp2::AudioMP2::New();
  if (codec == "mp3") return mp3::AudioMP3::New();
  if (codec == "aac") return aac::AudioAAC::New();
  if (codec == "eac3") return eac3::AudioEAC3::New();
  // Any codec name not listed gives a null encoder; the tests use "none" this way to get an
  // element that is listed but never has a frame.
  return nullptr;
}

// One element per codec name, in order, so element i is muxed on PID 101 + i.
Context MakeContext(const std::vector<std::string>& codecs) {
  Context ctx;
  for (const auto& c : codecs) ctx.Elements.push_back(std::make_unique<Element>(NewEncoder(c)));
  return ctx;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Deterministic filler: the cast to uint8_t wraps the sum, so seed 3 gives 3, 10, 17 and so on,
  // modulo 256.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// An H.264 access unit: an IDR slice (key frame) or a non-IDR slice, padded to `size` bytes.
std::vector<uint8_t> H264Frame(size_t size, bool key, uint8_t seed = 1) {
  std::vector<uint8_t> v = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
  // Sizes up to 5 leave no body, so the frame is never shorter than the 5-byte start code and NAL
  // header.
  auto body = Bytes(size > 5 ? size - 5 : 0, seed);
  for (auto& b : body) b |= 0x80;  // no start codes inside
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

void SetFrame(Element& e, const std::vector<uint8_t>& frame, uint64_t pts, uint64_t dts, int64_t duration) {
  // The encoder is cleared first, so Assemble starts from empty and DecodeFrame sees only this
  // frame. The element's timestamps and duration are in 90 kHz ticks, as the tests' 3600 and 1920
  // durations show.
  e.Encoder->Clear();
  e.Encoder->Assemble(frame);
  e.Encoder->DecodeFrame();
  e.Pts = pts;
  e.Dts = dts;
  e.Duration = duration;
}

// ---- reading the output back ----

struct Output {
  std::vector<ts::Packet> packets;
  PacketWriteFn Fn() {
    // Captures this, so the Output must stay at its address as long as the muxer holds the
    // callback. Each packet is copied because the muxer reuses its bytes after the call.
    return [this](std::span<const uint8_t> p) {
      EXPECT_EQ(p.size(), ts::kPacketSize);
      ts::Packet copy;
      std::copy(p.begin(), p.end(), copy.begin());
      packets.push_back(copy);
    };
  }
  std::vector<ts::PID> Pids() const {
    std::vector<ts::PID> pids;
    for (const auto& p : packets) pids.push_back(ts::TS(p.data()).PID());
    return pids;
  }
};

struct Pes {
  ts::PID pid;
  size_t first_packet;
  std::vector<uint8_t> bytes;  // header + payload
};

// Splits the packets into PES units per PID; checks sync bytes and continuity counters.
std::vector<Pes> ReadPes(const std::vector<ts::Packet>& packets) {
  std::vector<Pes> done;
  // Holds the open PES of each PID: a PUSI packet closes the previous PES on that PID and starts a
  // new one that records its packet index.
  std::map<ts::PID, Pes> open;
  std::map<ts::PID, int> cc;
  for (size_t i = 0; i < packets.size(); ++i) {
    ts::TS p(packets[i].data());
    EXPECT_EQ(p.Sync(), ts::kSyncByte);
    // Continuity is checked for every PID, tables included, from its second packet on; the first
    // packet of a PID only seeds the counter.
    if (auto it = cc.find(p.PID()); it != cc.end()) {
      EXPECT_TRUE(p.CheckCC(static_cast<uint8_t>(it->second)).ok) << "packet " << i << " PID " << p.PID();
    }
    cc[p.PID()] = p.CC();
    // PIDs below 101 carry the PAT, SDT and PMT, which hold no PES.
    if (p.PID() < Muxer::kFirstElementPID) continue;
    auto payload = p.Payload();
    if (p.HasPUSI()) {
      if (auto it = open.find(p.PID()); it != open.end()) done.push_back(std::move(it->second));
      open[p.PID()] = Pes{p.PID(), i, {}};
    }
    auto it = open.find(p.PID());
    // Payload on a PID before any PUSI means the rest of a PES arrived whose start was never sent.
    if (it == open.end()) {
      ADD_FAILURE() << "continuation without a start at packet " << i;
      continue;
    }
    it->second.bytes.insert(it->second.bytes.end(), payload.begin(), payload.end());
  }
  // PES still open at the end are appended in PID order, so the sort by first packet restores the
  // order in which they were sent.
  for (auto& [pid, pes] : open) done.push_back(std::move(pes));
  std::sort(done.begin(), done.end(),
            [](const Pes& a, const Pes& b) { return a.first_packet < b.first_packet; });
  return done;
}

struct Tables {
  std::vector<ts::PAT> pats;
  std::vector<ts::PMT> pmts;
  std::vector<ts::SDT> sdts;
};

Tables ReadTables(const std::vector<ts::Packet>& packets) {
  Tables t;
  std::map<ts::PID, ts::PSI> psi;
  for (const auto& packet : packets) {
    ts::TS p(packet.data());
    const ts::PID pid = p.PID();
    if (pid != 0 && pid != Muxer::kPmtPID && pid != Muxer::kSdtPID) continue;
    // One PSI assembler per table PID, created on first use, so a section split over several
    // packets is joined within its own PID.
    ts::PSI& a = psi[pid];
    a.Assemble(p, [&](const Status& st) {
      ASSERT_TRUE(st.ok()) << "PID " << pid << ": " << st.error().Text();
      auto section = a.Payload();
      if (pid == 0) {
        // Each table object is built from the fixed section header (8 bytes for a PAT, 12 for a
        // PMT, 11 for an SDT) and then parses the whole section; the min keeps a short section
        // from being over-read.
        ts::PAT pat(section.first(std::min<size_t>(section.size(), 8)));
        ASSERT_TRUE(pat.ParsePatSection(section).ok());
        t.pats.push_back(std::move(pat));
      } else if (pid == Muxer::kPmtPID) {
        ts::PMT pmt(section.first(std::min<size_t>(section.size(), 12)));
        ASSERT_TRUE(pmt.ParsePmtSection(section).ok());
        t.pmts.push_back(std::move(pmt));
      } else {
        ts::SDT sdt(section.first(std::min<size_t>(section.size(), 11)));
        ASSERT_TRUE(sdt.ParseSdtSection(section).ok());
        t.sdts.push_back(std::move(sdt));
      }
    });
  }
  return t;
}

// ---- tests ----

TEST(MuxerTest, ProgrammeLayoutByCodec) {
  struct Case {
    std::vector<std::string> codecs;
    std::vector<uint8_t> types;
    std::vector<uint8_t> stream_ids;
    // Defaults to the first element's PID, which every case that starts with video relies on.
    uint16_t pcr_pid = 101;
  };
  const std::vector<Case> cases = {
      {{"h264", "aac"}, {0x1B, 0x0F}, {0xE0, 0xC0}},
      {{"h265", "eac3"}, {0x24, 0x06}, {0xE0, 0xC0}},
      {{"h262", "mp2"}, {0x02, 0x03}, {0xE0, 0xC0}},
      {{"h264", "mp3", "aac"}, {0x1B, 0x04, 0x0F}, {0xE0, 0xC0, 0xC0}},
      // The PCR rides on the video packets, so it names the video PID.
      {{"aac", "h264"}, {0x0F, 0x1B}, {0xC0, 0xE0}, 102},
      {{"aac", "mp2"}, {0x0F, 0x03}, {0xC0, 0xC0}, 101},
      {{"h264", "none"}, {0x1B, 0x06}, {0xE0, 0x00}},
  };
  // Descriptor bytes given to the EAC3 element; the PMT must carry them unchanged, and every other
  // element must carry none.
  const std::vector<uint8_t> eac3_desc = {0x7A, 0x02, 0x80, 0x00, 0x0A, 0x01, 0x33};
  for (const auto& c : cases) {
    // Every case has at least two codecs, so codecs[1] always exists.
    SCOPED_TRACE(c.codecs[0] + "+" + c.codecs[1]);
    Context ctx = MakeContext(c.codecs);
    for (size_t i = 0; i < c.codecs.size(); ++i) {
      if (c.codecs[i] == "eac3") ctx.Elements[i]->Descriptors = eac3_desc;
    }
    Output out;
    Muxer m(out.Fn());
    m.InitSPTS(ctx);
    for (size_t i = 0; i < c.codecs.size(); ++i) {
      // Every video codec gets the H.264 frame and every audio codec gets generic bytes; only the
      // layout and the stream ids are checked, not the payload.
      auto frame = c.codecs[i].starts_with("h26") ? H264Frame(500, true) : Bytes(200, 3);
      // The "none" element has no encoder and so gets no frame, but Mux is still called for it.
      if (ctx.Elements[i]->Encoder) SetFrame(*ctx.Elements[i], frame, 900000, 900000, 3600);
      m.Mux(ctx, static_cast<int>(i));
    }
    // Flush pushes out whatever the interleaving held back, so every element with a frame shows up
    // in ReadPes.
    m.Flush(ctx);
    Tables t = ReadTables(out.packets);
    ASSERT_FALSE(t.pats.empty());
    ASSERT_EQ(t.pats[0].Items.size(), 1u);
    EXPECT_EQ(t.pats[0].TSID(), 1);
    EXPECT_EQ(t.pats[0].Items[0].PNR(), 1);
    EXPECT_EQ(t.pats[0].Items[0].PID(), Muxer::kPmtPID);
    ASSERT_FALSE(t.pmts.empty());
    const ts::PMT& pmt = t.pmts[0];
    EXPECT_EQ(pmt.PNR(), 1);
    EXPECT_EQ(pmt.PCR(), c.pcr_pid);
    // PAT and PMT share one version, which InitSPTS advances for both.
    EXPECT_EQ(pmt.Version(), t.pats[0].Version());
    ASSERT_EQ(pmt.Items.size(), c.types.size());
    std::vector<Pes> pes = ReadPes(out.packets);
    for (size_t i = 0; i < c.types.size(); ++i) {
      EXPECT_EQ(pmt.Items[i].Type(), c.types[i]) << i;
      EXPECT_EQ(pmt.Items[i].PID(), 101 + i) << i;
      auto desc = pmt.Items[i].Descriptors().Bytes();
      if (c.codecs[i] == "eac3") {
        EXPECT_EQ(std::vector<uint8_t>(desc.begin(), desc.end()), eac3_desc);
      } else {
        EXPECT_TRUE(desc.empty());
      }
      auto it = std::find_if(pes.begin(), pes.end(), [&](const Pes& p) { return p.pid == 101 + i; });
      if (c.codecs[i] == "none") {
        EXPECT_EQ(it, pes.end());
        continue;
      }
      ASSERT_NE(it, pes.end());
      EXPECT_EQ(ts::PES(it->bytes.data()).StreamID(), c.stream_ids[i]);
    }
  }
}

TEST(MuxerTest, KeyFrameIsPrecededByTablesAndCarriesRandomAccessAndPCR) {
  Context ctx = MakeContext({"h264", "aac"});
  Output out;
  Muxer m(out.Fn());
  m.InitSPTS(ctx);
  m.InitSDT("Channel One");
  const uint64_t dts = 1234567;
  // The PTS is one frame (3600 ticks) after the DTS.
  SetFrame(*ctx.Elements[0], H264Frame(3000, true), dts + 3600, dts, 3600);
  m.Mux(ctx, 0);
  ASSERT_GE(out.packets.size(), 4u);
  // A key frame makes the muxer send the PAT, PMT and SDT, in that order, before the frame's first
  // packet.
  EXPECT_EQ(out.Pids()[0], 0);
  EXPECT_EQ(out.Pids()[1], Muxer::kPmtPID);
  EXPECT_EQ(out.Pids()[2], Muxer::kSdtPID);
  ts::TS first(out.packets[3].data());
  EXPECT_EQ(first.PID(), 101);
  EXPECT_TRUE(first.HasPUSI());
  ASSERT_TRUE(first.HasAF());
  // Byte 5 is the adaptation field's flags byte, right after its length byte at offset 4.
  EXPECT_EQ(out.packets[3][5] & 0x40, 0x40) << "random_access_indicator";
  ASSERT_TRUE(first.HasPCR());
  // The PCR is placed 300 ticks before the DTS and scaled by 300 to 27 MHz units: 1234567 - 300 =
  // 1234267, times 300 = 370280100.
  EXPECT_EQ(first.PCR().Value(), (dts - 300) * 300);
  // Only one PES has started, so no later packet may carry PUSI, whatever part of the frame has
  // been sent.
  for (size_t i = 4; i < out.packets.size(); ++i) {
    EXPECT_FALSE(ts::TS(out.packets[i].data()).HasPUSI()) << i;
  }

  Tables t = ReadTables(out.packets);
  ASSERT_EQ(t.sdts.size(), 1u);
  const ts::SDT& sdt = t.sdts[0];
  EXPECT_EQ(sdt.TSID(), 1);
  EXPECT_EQ(sdt.ONID(), 1);
  EXPECT_EQ(sdt.Version(), 0);
  ASSERT_EQ(sdt.Items.size(), 1u);
  EXPECT_EQ(sdt.Items[0].ServiceID(), 1);
  EXPECT_EQ(sdt.Items[0].RunningStatus(), 4);
  EXPECT_FALSE(sdt.Items[0].IsScrambled());
  ts::Desc_48 service;
  ASSERT_TRUE(service.Decode(sdt.Items[0].Descriptors().Bytes()).ok());
  EXPECT_EQ(service.Provider, "Vexa");
  EXPECT_EQ(service.Name, "Channel One");
  // Byte 2 of the service descriptor, after its tag and length, is the service type.
  EXPECT_EQ(sdt.Items[0].Descriptors().Bytes()[2], 0x01);

  // A following non-key frame within 250 ms: no tables, no random-access flag.
  out.packets.clear();
  // 3600 ticks after the key frame is well below the 22500-tick interval, so no tables are due.
  SetFrame(*ctx.Elements[0], H264Frame(3000, false), dts + 7200, dts + 3600, 3600);
  m.Mux(ctx, 0);
  m.Flush(ctx);
  for (ts::PID pid : out.Pids()) EXPECT_EQ(pid, 101);
  // The previous frame's rest comes first, then the new PES.
  int starts = 0;
  for (const auto& p : out.packets) {
    ts::TS v(p.data());
    if (v.HasPUSI()) {
      ++starts;
      ASSERT_TRUE(v.HasAF());
      EXPECT_EQ(p[5] & 0x40, 0);
    }
  }
  // Exactly one start: the rest of the first frame carries no PUSI, and the new frame's first
  // packet has an adaptation field without the random-access flag.
  EXPECT_EQ(starts, 1);
}

TEST(MuxerTest, PesHeaderAndLength) {
  struct Case {
    std::string codec;
    uint64_t pts, dts;
    size_t frame;
    size_t header;    // bytes before the frame
    uint16_t length;  // PES_packet_length
    size_t packets;   // packets of this PES
  };
  // Timestamps of 2^33 or more must come out reduced modulo 2^33, which the wrap + 5 case checks.
  const uint64_t wrap = ts::kTimestampModulus;
  // The header is 9 bytes plus 5 for a PTS, or plus 10 for a PTS and a DTS. PES_packet_length
  // counts the bytes after its own field, so AAC 300 gives 300 + 14 - 6 = 308, while video leaves
  // it 0. For packets: 1000 + 14 = 1014 bytes, with 176 in the first packet after an 8-byte PCR
  // adaptation field and then 184 per packet, gives 6 packets. AAC 170 + 14 = 184 fills one packet
  // exactly.
  const std::vector<Case> cases = {
      {"h264", 900000, 900000, 1000, 14, 0, 6},    {"h264", 903600, 900000, 1000, 19, 0, 6},
      {"h264", wrap + 5, wrap + 5, 100, 14, 0, 1}, {"aac", 900000, 900000, 300, 14, 308, 2},
      {"aac", 900000, 900000, 170, 14, 178, 1},    {"mp2", 903000, 900000, 500, 19, 513, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + " " + std::to_string(c.frame) + " " + std::to_string(c.pts));
    Context ctx = MakeContext({c.codec});
    Output out;
    Muxer m(out.Fn());
    m.InitSPTS(ctx);
    auto frame = c.codec == "h264" ? H264Frame(c.frame, false) : Bytes(c.frame, 9);
    SetFrame(*ctx.Elements[0], frame, c.pts, c.dts, 1800);
    m.Mux(ctx, 0);
    m.Flush(ctx);
    std::vector<Pes> pes = ReadPes(out.packets);
    ASSERT_EQ(pes.size(), 1u);
    ts::PES h(pes[0].bytes.data());
    EXPECT_TRUE(h.CheckPrefix());
    // Byte 6 is the first PES flags byte, expected to be the same for every codec.
    EXPECT_EQ(pes[0].bytes[6], 0x84);
    EXPECT_EQ(9u + h.HeaderDataLength(), c.header);
    EXPECT_EQ(h.Length(), c.length);
    EXPECT_TRUE(h.HasPTS());
    EXPECT_EQ(h.PTS().Value(), c.pts % wrap);
    // A DTS is written only when it differs from the PTS.
    EXPECT_EQ(h.HasDTS(), c.pts != c.dts);
    if (c.pts != c.dts) {
      EXPECT_EQ(h.DTS().Value(), c.dts % wrap);
    }
    // The frame must follow the header byte for byte.
    EXPECT_EQ(
        std::vector<uint8_t>(pes[0].bytes.begin() + static_cast<ptrdiff_t>(c.header), pes[0].bytes.end()),
        frame);
    size_t count = 0;
    for (ts::PID pid : out.Pids()) count += pid == 101;
    EXPECT_EQ(count, c.packets);
  }
}

TEST(MuxerTest, AacFrameOf300BytesTakesTwoPacketsSecondStuffed) {
  Context ctx = MakeContext({"aac"});
  Output out;
  Muxer m(out.Fn());
  m.InitSPTS(ctx);
  SetFrame(*ctx.Elements[0], Bytes(300, 1), 90000, 90000, 1920);
  m.Mux(ctx, 0);
  m.Flush(ctx);
  std::vector<ts::Packet> audio;
  for (const auto& p : out.packets) {
    if (ts::TS(p.data()).PID() == 101) {
      audio.push_back(p);
    }
  }
  ASSERT_EQ(audio.size(), 2u);
  ts::TS first(audio[0].data()), second(audio[1].data());
  EXPECT_TRUE(first.HasPUSI());
  EXPECT_FALSE(first.HasAF());
  EXPECT_FALSE(second.HasPUSI());
  ASSERT_TRUE(second.HasAF());
  // 314 PES bytes: 184 in the first packet, 130 at the end of the second.
  EXPECT_EQ(second.Payload().size(), 130u);
  // The other 54 bytes of the second packet are its adaptation field: a length byte at 4, a zero
  // flags byte, then 0xFF stuffing.
  EXPECT_EQ(audio[1][5], 0x00);
  EXPECT_EQ(audio[1][6], 0xFF);
}

TEST(MuxerTest, TablesRepeatOnElementZeroTime) {
  // Audio only: no key frames, so only the 250 ms rule sends tables. The second run crosses
  // the 33-bit wrap.
  for (uint64_t start : {uint64_t{90000}, ts::kTimestampModulus - 30000}) {
    SCOPED_TRACE(start);
    Context ctx = MakeContext({"aac"});
    Output out;
    Muxer m(out.Fn());
    m.InitSPTS(ctx);
    std::vector<uint64_t> table_dts;
    // 40 frames of 1920 ticks span 76800 ticks, enough for at least three table sends.
    for (int i = 0; i < 40; ++i) {
      const uint64_t dts = (start + static_cast<uint64_t>(i) * 1920) % ts::kTimestampModulus;
      SetFrame(*ctx.Elements[0], Bytes(100, 2), dts, dts, 1920);
      size_t before = out.packets.size();
      m.Mux(ctx, 0);
      // Tables go out before the frame's packets, so a PAT as the first new packet marks a table
      // send for this frame.
      if (out.packets.size() > before && ts::TS(out.packets[before].data()).PID() == 0)
        table_dts.push_back(dts);
    }
    // 1920 ticks per frame: tables at the first frame, then every 12th (12 x 1920 = 23040).
    ASSERT_GE(table_dts.size(), 3u);
    // 11 x 1920 = 21120 is still below SiInterval (22500), so the 12th frame is the first at or
    // past it. Delta measures modulo 2^33, so the gap stays 23040 across the wrap.
    for (size_t i = 1; i < table_dts.size(); ++i) {
      const uint64_t gap = ts::Timestamp(table_dts[i]).Delta(table_dts[i - 1]);
      EXPECT_EQ(gap, 23040u) << i;
    }
  }
}

TEST(MuxerTest, VersionAdvancesWithEveryInit) {
  Context ctx = MakeContext({"h264"});
  Output out;
  Muxer m(out.Fn());
  std::vector<int> versions;
  // 33 inits are one more than the 32 versions the 5-bit version field can hold, so the sequence
  // wraps once.
  for (int i = 0; i < 33; ++i) {
    m.InitSPTS(ctx);
    out.packets.clear();
    SetFrame(*ctx.Elements[0], H264Frame(100, true), 90000, 90000, 3600);
    m.Mux(ctx, 0);
    Tables t = ReadTables(out.packets);
    ASSERT_EQ(t.pats.size(), 1u);
    ASSERT_EQ(t.pmts.size(), 1u);
    EXPECT_EQ(t.pats[0].Version(), t.pmts[0].Version());
    versions.push_back(t.pats[0].Version());
  }
  // The first InitSPTS already moves the version from 0 to 1. After 31 it wraps to 0, so 32 inits
  // later the version repeats.
  EXPECT_EQ(versions[0], 1);
  EXPECT_EQ(versions[1], 2);
  EXPECT_EQ(versions[30], 31);
  EXPECT_EQ(versions[31], 0);
  EXPECT_EQ(versions[32], versions[0]);
}

TEST(MuxerTest, DisabledElementSendsNothingNotEvenItsRest) {
  Context ctx = MakeContext({"h264", "aac"});
  Output out;
  Muxer m(out.Fn());
  m.InitSPTS(ctx);
  // The audio has no frame yet, so the interleaving stops early and leaves most of the video
  // PES unsent.
  SetFrame(*ctx.Elements[0], H264Frame(20000, true), 90000, 90000, 3600);
  m.Mux(ctx, 0);
  size_t sent = out.packets.size();
  // Disabling stops both the new frame and the unsent rest of the earlier one, even through Flush.
  ctx.Elements[0]->Disabled = true;
  SetFrame(*ctx.Elements[0], H264Frame(20000, false), 93600, 93600, 3600);
  m.Mux(ctx, 0);
  m.Flush(ctx);
  EXPECT_EQ(out.packets.size(), sent);
  ctx.Elements[0]->Disabled = false;
  // Once the element is enabled again, its current frame goes out on the next Mux.
  m.Mux(ctx, 0);
  EXPECT_GT(out.packets.size(), sent);
}

// A lone stream whose frame has no usable duration (none, negative, absurdly long) is still
// sent completely; before, such a frame could keep the interleaving from ever finishing.
TEST(MuxerTest, FrameWithoutUsableDurationIsSentWhole) {
  // Zero, negative and two-minute durations, plus a one-tick duration.
  for (int64_t duration : {int64_t{0}, int64_t{-3600}, int64_t{90000} * 120, int64_t{1}}) {
    SCOPED_TRACE(duration);
    Context ctx = MakeContext({"h264"});
    Output out;
    Muxer m(out.Fn());
    m.InitSPTS(ctx);
    auto frame = H264Frame(40000, true);
    SetFrame(*ctx.Elements[0], frame, 90000, 90000, duration);
    m.Mux(ctx, 0);
    auto pes = ReadPes(out.packets);
    ASSERT_EQ(pes.size(), 1u);
    // 14 header bytes (PTS only) plus the whole 40000-byte frame, from Mux alone without a Flush.
    EXPECT_EQ(pes[0].bytes.size(), 14 + frame.size());
  }
}

TEST(MuxerTest, LowDtsLeavesNoPCR) {
  Context ctx = MakeContext({"h264"});
  Output out;
  Muxer m(out.Fn());
  m.InitSPTS(ctx);
  // At DTS 0 and 300 a PCR 300 ticks earlier would be at or below 0, so the first packet keeps its
  // adaptation field but carries no PCR.
  for (uint64_t dts : {uint64_t{0}, uint64_t{300}}) {
    out.packets.clear();
    SetFrame(*ctx.Elements[0], H264Frame(100, true), dts, dts, 3600);
    m.Mux(ctx, 0);
    m.Flush(ctx);
    auto pes = ReadPes(out.packets);
    ASSERT_EQ(pes.size(), 1u);
    ts::TS first(out.packets[pes[0].first_packet].data());
    ASSERT_TRUE(first.HasAF());
    EXPECT_FALSE(first.HasPCR()) << dts;
  }
  out.packets.clear();
  SetFrame(*ctx.Elements[0], H264Frame(100, true), 301, 301, 3600);
  m.Mux(ctx, 0);
  auto pes = ReadPes(out.packets);
  ASSERT_EQ(pes.size(), 1u);
  ts::TS first(out.packets[pes[0].first_packet].data());
  ASSERT_TRUE(first.HasPCR());
  // DTS 301 gives a PCR base of 1, which is 300 in 27 MHz units.
  EXPECT_EQ(first.PCR().Value(), 300u);
}

TEST(MuxerTest, MuxBeforeInitOnlyWarns) {
  base::testing::LogCapture logs(true);
  Context ctx = MakeContext({"h264"});
  Output out;
  Muxer m(out.Fn());
  // Calling InitSDT before InitSPTS is allowed; Mux still writes nothing and logs exactly one
  // line.
  m.InitSDT("x");
  SetFrame(*ctx.Elements[0], H264Frame(100, true), 90000, 90000, 3600);
  m.Mux(ctx, 0);
  EXPECT_TRUE(out.packets.empty());
  const std::vector<std::string> lines = logs.OutLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "!!!Muxer: InitSPTS: m.esList == nil\n");
}

TEST(MuxerTest, LongServiceNameIsCut) {
  Context ctx = MakeContext({"h264"});
  Output out;
  Muxer m(out.Fn());
  m.InitSPTS(ctx);
  m.InitSDT(std::string(300, 'n'));
  SetFrame(*ctx.Elements[0], H264Frame(100, true), 90000, 90000, 3600);
  m.Mux(ctx, 0);
  Tables t = ReadTables(out.packets);
  ASSERT_EQ(t.sdts.size(), 1u);
  ts::Desc_48 service;
  ASSERT_TRUE(service.Decode(t.sdts[0].Items[0].Descriptors().Bytes()).ok());
  EXPECT_EQ(service.Name, std::string(248, 'n'));
}

// Many frames of two streams with realistic rates: every PES arrives whole and in order, the
// streams interleave instead of one stream's frame going out in one burst, and every PID keeps
// its continuity counter.
TEST(MuxerTest, InterleavedStreamsRoundTrip) {
  Context ctx = MakeContext({"h264", "aac"});
  Output out;
  Muxer m(out.Fn());
  m.InitSPTS(ctx);
  m.InitSDT("rt");
  std::vector<std::vector<uint8_t>> video, audio;
  // Both streams start at 90000; the video DTS advances 3600 per frame, with the PTS two frames
  // ahead.
  uint64_t vdts = 90000, adts = 90000;
  for (int i = 0; i < 50; ++i) {
    // Frames 0 and 25 are 30000-byte key frames; the others grow from 4000 bytes by 37 bytes per
    // frame.
    auto v = H264Frame(i % 25 == 0 ? 30000 : 4000 + static_cast<size_t>(i) * 37, i % 25 == 0,
                       static_cast<uint8_t>(i));
    SetFrame(*ctx.Elements[0], v, vdts + 7200, vdts, 3600);
    m.Mux(ctx, 0);
    video.push_back(v);
    vdts += 3600;
    // After each video frame, audio is fed up to the video's time, so the two streams advance
    // together at 1920 ticks per audio frame.
    while (adts < vdts) {
      auto a = Bytes(370, static_cast<uint8_t>(audio.size()));
      SetFrame(*ctx.Elements[1], a, adts, adts, 1920);
      m.Mux(ctx, 1);
      audio.push_back(a);
      adts += 1920;
    }
  }
  m.Flush(ctx);
  std::vector<Pes> pes = ReadPes(out.packets);
  std::vector<std::vector<uint8_t>> got_v, got_a;
  for (const auto& p : pes) {
    ts::PES h(p.bytes.data());
    // The body starts after the 9 fixed bytes and the optional header fields.
    std::vector<uint8_t> body(p.bytes.begin() + 9 + h.HeaderDataLength(), p.bytes.end());
    if (p.pid == 101) {
      got_v.push_back(body);
    } else if (p.pid == 102) {
      // Audio PES carry their length: nothing may follow it.
      EXPECT_EQ(h.Length() + 6u, p.bytes.size());
      got_a.push_back(body);
    }
  }
  EXPECT_EQ(got_v, video);
  EXPECT_EQ(got_a, audio);
  // The 30 kB key frames are spread: some audio packet appears between their first and last
  // packets.
  auto pids = out.Pids();
  // The first PES is expected to be the first key frame; its span ends at the packet before the
  // next video PUSI.
  size_t key_start = pes[0].pid == 101 ? pes[0].first_packet : 0;
  size_t key_end = key_start;
  while (key_end + 1 < pids.size() &&
         !(pids[key_end + 1] == 101 && ts::TS(out.packets[key_end + 1].data()).HasPUSI()))
    ++key_end;
  bool audio_inside = false;
  for (size_t i = key_start; i < key_end; ++i) audio_inside |= pids[i] == 102;
  EXPECT_TRUE(audio_inside);
}

}  // namespace
}  // namespace vexa::transport::mpegts
