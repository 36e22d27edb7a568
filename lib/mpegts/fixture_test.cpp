// Reads the PAT, PMT and SDT of the ffmpeg-made fixtures, and checks with ffprobe that a stream
// made of our own tables and the fixtures' PES packets is understood.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mpegts/descriptors.h"
#include "mpegts/pat.h"
#include "mpegts/pmt.h"
#include "mpegts/psi.h"
#include "mpegts/sdt.h"
#include "mpegts/slicer.h"
#include "mpegts/test_util.h"

namespace vexa::mpegts {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The have_* flags keep only the first complete table of each kind; later emissions are ignored.
// errors collects the texts of assembly, parse and slicer failures. packets counts every sliced
// packet, so the test can check that none was lost or repeated across chunk boundaries.
struct Tables {
  PAT pat;
  PMT pmt;
  SDT sdt;
  PID pmt_pid = kNullPID;
  bool have_pat = false, have_pmt = false, have_sdt = false;
  std::vector<std::string> errors;
  long packets = 0;
};

// Slices the whole file in odd-sized chunks and learns its first PAT, PMT and SDT.
Tables ReadTables(const Bytes& data) {
  Tables t;
  Slicer slicer;
  PSI pat_psi, pmt_psi, sdt_psi;
  // Each Assemble outcome arrives here. A failure is recorded and that section is skipped.
  auto on_error = [&](const Status& st) {
    if (!st.ok()) t.errors.push_back(st.error().Text());
    return st.ok();
  };
  // 7001 is 37 × 188 + 45, so chunks end mid-packet and the slicer has to carry the partial packet
  // into the next Begin.
  for (std::size_t off = 0; off < data.size(); off += 7001) {
    const std::size_t n = std::min<std::size_t>(7001, data.size() - off);
    for (auto p = slicer.Begin(std::span(data).subspan(off, n)); p; p = slicer.Next()) {
      ++t.packets;
      const PID pid = p->PID();
      // pmt_pid holds kNullPID until the PAT has been parsed and an entry chosen.
      if (pid == 0) {
        pat_psi.Assemble(*p, [&](const Status& st) {
          if (!on_error(st) || t.have_pat) return;
          t.have_pat = true;
          if (Status s = t.pat.ParsePatSection(pat_psi.Payload()); !s.ok())
            t.errors.push_back(s.error().Text());
          // Entries with program number 0 point at the network PID, not a PMT, so the first
          // nonzero one is used.
          for (const PatItem& item : t.pat.Items)
            if (item.PNR() != 0) {
              t.pmt_pid = item.PID();
              break;
            }
        });
      } else if (pid == t.pmt_pid) {
        pmt_psi.Assemble(*p, [&](const Status& st) {
          if (!on_error(st) || t.have_pmt) return;
          t.have_pmt = true;
          if (Status s = t.pmt.ParsePmtSection(pmt_psi.Payload()); !s.ok())
            t.errors.push_back(s.error().Text());
        });
      } else if (pid == 17) {
        sdt_psi.Assemble(*p, [&](const Status& st) {
          // On PID 17 only table id 0x42, the DVB SDT for the actual stream, is parsed; other
          // tables on that PID are skipped.
          if (!on_error(st) || t.have_sdt || sdt_psi.TableID != 0x42) return;
          t.have_sdt = true;
          if (Status s = t.sdt.ParseSdtSection(sdt_psi.Payload()); !s.ok())
            t.errors.push_back(s.error().Text());
        });
      }
    }
    // Slicer errors are collected after each chunk rather than per packet.
    if (Status st = slicer.Err(); !st.ok()) t.errors.push_back(st.error().Text());
  }
  return t;
}

// The provider and name of the first service descriptor that decodes.
std::pair<std::string, std::string> ServiceName(const SDT& sdt) {
  // The walk stops at the first check failure, because Next needs a checked loop.
  for (const SdtItem& item : sdt.Items)
    for (Descriptors d = item.Descriptors(); !d.Empty() && d.Check().ok(); d = d.Next())
      if (d.Tag() == 0x48) {
        Desc_48 s;
        if (s.Decode(d.First()).ok()) return {s.Provider, s.Name};
      }
  return {};
}

std::string RunCommand(const std::string& command) {
  std::string out;
  // The result is empty when popen fails, and the command's exit status is ignored; callers assert
  // on the output instead.
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

// The value of `key=` in ffprobe's compact output (up to the next '|' or line end).
std::string Field(const std::string& text, const std::string& key) {
  // For "program|program_num=1|pmt_pid=4096\n" and key "pmt_pid", from lands after '=' and the
  // substring runs to '\n', giving "4096". With no terminator, npos - from takes the rest of the
  // text. The first occurrence wins, so callers pass a substring starting at the line they mean.
  const std::size_t at = text.find(key + "=");
  // The placeholder never equals an expected value, so the comparison fails and shows which key
  // was missing.
  if (at == std::string::npos) return "<missing " + key + ">";
  const std::size_t from = at + key.size() + 1;
  return text.substr(from, text.find_first_of("|\n", from) - from);
}

std::string Hex(unsigned v) {
  char buf[16];
  // The format gives lowercase hex with a 0x prefix, e.g. 256 gives "0x100", the form ffprobe's
  // stream id field is compared against below.
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

TEST(FixtureTablesTest, ParsesFfmpegTables) {
  struct Case {
    const char* file;
    const char* service;
    std::vector<StreamType> types;
  };
  const Case cases[] = {
      {"h264_aac.ts", "Fixture H264", {StreamType::kH264, StreamType::kAAC}},
      {"h265_eac3.ts", "Fixture H265", {StreamType::kH265, StreamType::kEAC3}},
      {"mpeg2_mp2.ts", "Fixture MPEG2", {StreamType::kMPEG2Video, StreamType::kMP2}},
      // ffmpeg marks MP3 with the MPEG-1 audio stream type.
      {"h264_mp3.ts", "Fixture MP3", {StreamType::kH264, StreamType::kMP2}},
      {"demo.ts", "Vexa Demo", {StreamType::kH264, StreamType::kAAC}},
  };
  for (const Case& c : cases) {
    const std::string path = testing::Fixture(c.file);
    const Bytes data = testing::ReadFile(path);
    ASSERT_GT(data.size(), 0u) << path;
    const Tables t = ReadTables(data);
    EXPECT_TRUE(t.errors.empty()) << c.file << ": " << ::testing::PrintToString(t.errors);
    ASSERT_TRUE(t.have_pat && t.have_pmt && t.have_sdt) << c.file;
    // Equality means each whole packet was handed out exactly once despite the 7001-byte chunking.
    EXPECT_EQ(t.packets, static_cast<long>(data.size() / kPacketSize)) << c.file;

    // Cross-check against what ffprobe reads from the same file.
    const std::string probe = RunCommand(
        "ffprobe -v error -show_entries program=program_num,pmt_pid,pcr_pid:"
        "program_tags=service_name,service_provider:stream=id -of compact '" +
        path + "'");
    ASSERT_FALSE(probe.empty()) << c.file;
    EXPECT_EQ(std::to_string(t.pmt_pid), Field(probe, "pmt_pid")) << c.file;
    EXPECT_EQ(std::to_string(t.pmt.PNR()), Field(probe, "program_num")) << c.file;
    EXPECT_EQ(std::to_string(t.pmt.PCR()), Field(probe, "pcr_pid")) << c.file;
    const auto [provider, name] = ServiceName(t.sdt);
    EXPECT_EQ(name, c.service) << c.file;
    EXPECT_EQ(name, Field(probe, "tag:service_name")) << c.file;
    EXPECT_EQ(provider, Field(probe, "tag:service_provider")) << c.file;

    ASSERT_EQ(t.pmt.Items.size(), c.types.size()) << c.file;
    // from moves past each match, so the i-th "stream|id=" found is compared with PMT entry i.
    std::size_t from = 0;
    for (std::size_t i = 0; i < c.types.size(); ++i) {
      EXPECT_EQ(t.pmt.Items[i].StreamType(), c.types[i]) << c.file << " entry " << i;
      // Only private-data entries (type 0x06) classified as E-AC-3 are checked; exactly one 0x7A
      // descriptor in their loop must decode.
      if (c.types[i] == StreamType::kEAC3 && t.pmt.Items[i].Type() == 0x06) {
        // Private data marked by an enhanced AC-3 descriptor, which must decode.
        int decoded = 0;
        for (Descriptors d = t.pmt.Items[i].Descriptors(); !d.Empty(); d = d.Next())
          if (d.Tag() == 0x7A) {
            Desc_7A e;
            decoded += e.Decode(d.First()).ok() ? 1 : 0;
          }
        EXPECT_EQ(decoded, 1) << c.file;
      }
      const std::size_t at = probe.find("stream|id=", from);
      ASSERT_NE(at, std::string::npos) << c.file;
      // The search starts at "stream|id=", so "id=" matches that field and not the tail of an
      // earlier "pmt_pid=".
      EXPECT_EQ(Hex(t.pmt.Items[i].PID()), Field(probe.substr(at), "id")) << c.file;
      from = at + 1;
    }
  }
}

// Appends every packet of a table emission to `out`, with the table's own counter.
template <class Table>
void AppendTable(Bytes& out, Table& table, PID pid, std::uint8_t& cc) {
  // Zeroing the packet leaves every header bit clear except what is set here and what the
  // packetizer writes.
  Packet p{};
  p[0] = kSyncByte;
  MutableTS ts(p.data());
  ts.SetPID(pid);
  PsiPacketizer packetizer = table.Packetizer();
  // guard caps one emission at 100 packets. cc grows as a uint8_t, but SetCC keeps only its low 4
  // bits.
  for (int guard = 0; guard < 100; ++guard) {
    ts.SetCC(cc);
    if (!packetizer.Next(ts)) break;
    out.insert(out.end(), p.begin(), p.end());
    ++cc;
  }
}

// The test builds a new PAT, PMT and SDT, copies the fixture's elementary-stream packets onto new
// PIDs, writes the result to a temp file and checks what ffprobe reports.
TEST(FixtureTablesTest, FfprobeReadsOurTables) {
  const Bytes source = testing::ReadFile(testing::Fixture("h264_aac.ts"));
  const Tables t = ReadTables(source);
  ASSERT_TRUE(t.have_pmt);

  // Our programme: PMT on PID 100, the source's streams moved to 101, 102, ...
  PAT pat;
  pat.SetTSID(1);
  PatItem programme;
  programme.SetPNR(1);
  programme.SetPID(100);
  pat.Items.push_back(programme);
  PMT pmt;
  pmt.SetPNR(1);
  pmt.SetPCR(101);
  std::map<PID, PID> moved;
  for (const PmtItem& src : t.pmt.Items) {
    PmtItem item;
    item.SetType(src.Type());
    // PIDs are handed out in source PMT order: the first stream gets 101, the next 102, because
    // the map has not grown yet.
    const PID pid = static_cast<PID>(101 + moved.size());
    item.SetPID(pid);
    ASSERT_TRUE(item.AppendDescriptors(src.Descriptors().Bytes()).ok());
    moved[src.PID()] = pid;
    pmt.Items.push_back(item);
  }
  ASSERT_EQ(moved.size(), 2u);
  // Only packets of moved PIDs are copied below, so the source PCR PID must be one of them.
  ASSERT_TRUE(moved.count(t.pmt.PCR())) << "the PCR travels with a moved stream";
  SDT sdt;
  sdt.SetTSID(1);
  sdt.SetONID(1);
  SdtItem service;
  service.SetServiceID(1);
  service.SetRunningStatus(4);
  const std::string name = "Probe Service", provider = "Vexa";
  // This uses the same layout as the service descriptor helper in the descriptor tests: length 3 +
  // 4 + 13 = 20.
  Bytes d = {0x48, static_cast<std::uint8_t>(3 + provider.size() + name.size()), 0x01,
             static_cast<std::uint8_t>(provider.size())};
  d.insert(d.end(), provider.begin(), provider.end());
  d.push_back(static_cast<std::uint8_t>(name.size()));
  d.insert(d.end(), name.begin(), name.end());
  ASSERT_TRUE(service.AppendDescriptors(d).ok());
  sdt.Items.push_back(service);
  pat.Finalize();
  pmt.Finalize();
  sdt.Finalize();

  Bytes out;
  std::uint8_t pat_cc = 0, pmt_cc = 0, sdt_cc = 0;
  long es_packets = 0;
  Slicer slicer;
  for (auto p = slicer.Begin(source); p; p = slicer.Next()) {
    const auto it = moved.find(p->PID());
    if (it == moved.end()) continue;  // the source's own tables and anything else
    // The tables go out before the first copied packet and again before every 40th. Each table
    // keeps its own continuity counter across emissions.
    if (es_packets % 40 == 0) {
      AppendTable(out, pat, 0, pat_cc);
      AppendTable(out, pmt, 100, pmt_cc);
      AppendTable(out, sdt, 17, sdt_cc);
    }
    Packet copy;
    // The slicer hands out a read-only view, so the packet is copied before its PID is rewritten.
    std::copy(p->Data(), p->Data() + kPacketSize, copy.begin());
    MutableTS(copy.data()).SetPID(it->second);
    out.insert(out.end(), copy.begin(), copy.end());
    ++es_packets;
  }
  ASSERT_GT(es_packets, 1000);

  std::string path = ::testing::TempDir() + "vexa_probe_XXXXXX";
  // mkstemp replaces the XXXXXX in place, which is why the writable path.data() is passed.
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  close(fd);
  const std::string probe =
      RunCommand("ffprobe -v error -show_programs -show_streams -of compact '" + path + "' 2>&1");
  unlink(path.c_str());

  EXPECT_EQ(Field(probe, "program_num"), "1") << probe;
  EXPECT_EQ(Field(probe, "pmt_pid"), "100");
  EXPECT_EQ(Field(probe, "pcr_pid"), "101");
  EXPECT_EQ(Field(probe, "nb_streams"), "2");
  EXPECT_EQ(Field(probe, "tag:service_name"), name);
  EXPECT_EQ(Field(probe, "tag:service_provider"), provider);
  const std::size_t video = probe.find("stream|index=0|codec_name=h264");
  const std::size_t audio = probe.find("stream|index=1|codec_name=aac");
  ASSERT_NE(video, std::string::npos) << probe;
  ASSERT_NE(audio, std::string::npos) << probe;
  // 0x65 and 0x66 are 101 and 102, the PIDs given to the video and audio streams above.
  EXPECT_EQ(Field(probe.substr(video), "id"), "0x65");
  EXPECT_EQ(Field(probe.substr(video), "width"), "320");
  EXPECT_EQ(Field(probe.substr(audio), "id"), "0x66");
  EXPECT_EQ(Field(probe.substr(audio), "sample_rate"), "48000");
}

}  // namespace
}  // namespace vexa::mpegts
