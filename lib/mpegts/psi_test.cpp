/*
 * Tests the section assembler and the packetizer, plus the PAT, PMT and SDT parsers and builders.
 * The assembler is fed hand-made packets and its reports are compared as error texts. Tables are
 * then built, emitted through Finalize and a PsiPacketizer, reassembled and parsed back. Feed
 * collects, for each report, either the error text or a copy of the section. The copy must be
 * taken inside the callback, because the assembler's Payload() is cleared by the next packet.
 */
#include "mpegts/psi.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mpegts/crc32/crc32.h"
#include "mpegts/pat.h"
#include "mpegts/pmt.h"
#include "mpegts/sdt.h"
#include "mpegts/test_util.h"

namespace vexa::mpegts {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the CRC of `section` (which ends before its CRC) to it.
Bytes WithCRC(Bytes section) {
  // The checksum covers all bytes given and is appended most significant byte first.
  const std::uint32_t crc = crc32::Checksum(section);
  for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<std::uint8_t>(crc >> shift));
  return section;
}

// A PAT section of one programme (16 bytes with the CRC).
Bytes OnePat(std::uint16_t pnr = 1, std::uint16_t pid = 0x1000, std::uint8_t version = 0) {
  // section_length 0x0D = 13 gives 16 bytes: an 8-byte header, one 4-byte entry and the CRC. The
  // version goes into bits 1-5 of byte 5, while 0xC1 keeps the reserved bits and current_next set;
  // transport_stream_id is 1.
  return WithCRC({0x00, 0xB0, 0x0D, 0x00, 0x01, static_cast<std::uint8_t>(0xC1 | (version << 1)), 0x00, 0x00,
                  static_cast<std::uint8_t>(pnr >> 8), static_cast<std::uint8_t>(pnr),
                  static_cast<std::uint8_t>(0xE0 | (pid >> 8)), static_cast<std::uint8_t>(pid)});
}

// A transport packet on `pid` with counter `cc` whose payload is exactly `payload`.
Packet MakePacket(PID pid, std::uint8_t cc, bool pusi, const Bytes& payload) {
  Packet p;
  p.fill(0xFF);
  p[0] = kSyncByte;
  // 0x40 is payload_unit_start_indicator; the top PID bits share the byte.
  p[1] = static_cast<std::uint8_t>((pusi ? 0x40 : 0) | (pid >> 8));
  p[2] = static_cast<std::uint8_t>(pid);
  // 0x10 marks payload without adaptation field; the counter keeps its low 4 bits.
  p[3] = static_cast<std::uint8_t>(0x10 | (cc & 15));
  const std::size_t n = std::min<std::size_t>(payload.size(), 184);
  std::copy(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n), p.begin() + 4);
  // A short payload is stuffed with an adaptation field, so the payload is exactly `payload`.
  if (n < 184) MutableTS(p.data()).Fill(4 + n);
  return p;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct Report {
  std::string error;  // empty on success
  Bytes section;
};

// Feeds the packets to one assembler and collects its reports.
std::vector<Report> Feed(PSI& psi, const std::vector<Packet>& packets) {
  std::vector<Report> out;
  for (const Packet& p : packets)
    psi.Assemble(TS(p.data()), [&](const Status& st) {
      Report r;
      // psi.Payload() is valid only during this callback, so it is copied here.
      if (st.ok()) {
        const auto s = psi.Payload();
        r.section.assign(s.begin(), s.end());
      } else {
        r.error = st.error().Text();
      }
      out.push_back(std::move(r));
    });
  return out;
}

TEST(Crc32Test, KnownValues) {
  const std::string check = "123456789";
  // This is the check value of the CRC-32 used by MPEG-2 for the nine ASCII digits.
  EXPECT_EQ(crc32::Checksum({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
            0x0376E6E7u);
  // Running the CRC over a section with its own CRC appended gives 0.
  EXPECT_EQ(crc32::Checksum(OnePat()), 0u);
  const Bytes pat = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x64};
  const Bytes whole = WithCRC(pat);
  // Chaining Update over two pieces must equal one Checksum over the whole; the packetizer relies
  // on this when it adds entries one by one.
  EXPECT_EQ(crc32::Update(crc32::Update(crc32::kInitial, std::span(pat).first(5)), std::span(pat).subspan(5)),
            crc32::Checksum(pat));
  PSI psi;
  auto r = Feed(psi, {MakePacket(0, 0, true, Concat({{0x00}, whole}))});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, "");
  // CRC holds the value computed over the bytes before the stored checksum, which equals the
  // stored one after a success.
  EXPECT_EQ(psi.CRC, crc32::Checksum(pat));
}

TEST(PsiTest, ReassemblyCases) {
  const Bytes pat = OnePat();
  const Bytes pat2 = OnePat(2, 0x200, 3);
  Bytes bad_crc = pat;
  bad_crc.back() ^= 0x01;
  const Bytes other_table = WithCRC({0x4A, 0xF0, 0x0B, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xAA, 0xBB});
  const Bytes short_pat = WithCRC({0x00, 0xB0, 0x05, 0x00, 0x01});  // size 9 < 12
  // section_number 2 with last_section_number 1 passes the CRC but breaks the order rule.
  const Bytes bad_numbers = WithCRC({0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x02, 0x01, 0x00, 0x01, 0xE0, 0x64});
  // 0xB4 0x01 gives section_length 0x401 = 1025, so the section is 1028 bytes. That fits the
  // 4096-byte buffer but exceeds the 1024 table limit.
  Bytes big_pat = {0x00, 0xB4, 0x01};  // section_length 1025: above the table limit
  big_pat.resize(1028, 0x00);
  // 0x0FFF + 3 = 4098 bytes, above the 4096-byte buffer, so the assembler itself fails.
  const Bytes huge = {0x00, 0xBF, 0xFF};  // section_length 4095: above the assembler limit
  const Bytes split_at_1 = Bytes(pat.begin(), pat.begin() + 1);

  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<std::string> want;  // "" for a success
  };
  // Traces: with pointer 181, two section bytes end the first packet, and the second packet
  // completes the section start. With pointer 182, one byte remains, which is still legal. If the
  // start needs three packets, the second fails, and the third is ignored because nothing is in
  // progress. A counter of 2 after 0 is a discontinuity; the next non-start packet is ignored and
  // the later unit start succeeds. The 10 bytes before a new section can complete the pending one,
  // giving two successes.
  const std::vector<Case> cases = {
      {"one packet", {MakePacket(0, 0, true, Concat({{0x00}, pat}))}, {""}},
      {"split at byte 2",
       {MakePacket(0, 0, true, Concat({{181}, Bytes(181, 0xEE), Bytes(pat.begin(), pat.begin() + 2)})),
        MakePacket(0, 1, false, Bytes(pat.begin() + 2, pat.end()))},
       {""}},
      {"header over three packets",
       {MakePacket(0, 0, true, Concat({{182}, Bytes(182, 0xEE), split_at_1})),
        MakePacket(0, 1, false, Bytes(pat.begin() + 1, pat.begin() + 2)),
        MakePacket(0, 2, false, Bytes(pat.begin() + 2, pat.end()))},
       {"psi: assemble failed"}},
      {"pointer field 183", {MakePacket(0, 0, true, Concat({{183}, Bytes(183, 0x00)}))},
       {"psi: pointer field out of range"}},
      {"pointer field 182 starts at the last byte",
       {MakePacket(0, 0, true, Concat({{182}, Bytes(182, 0xEE), Bytes(pat.begin(), pat.begin() + 1)})),
        MakePacket(0, 1, false, Bytes(pat.begin() + 1, pat.end()))},
       {""}},
      {"discontinuity then fresh start",
       {MakePacket(0, 0, true, Concat({{178}, Bytes(178, 0xEE), Bytes(pat.begin(), pat.begin() + 5)})),
        MakePacket(0, 2, false, Bytes(pat.begin() + 5, pat.end())), MakePacket(0, 3, false, pat),
        MakePacket(0, 7, true, Concat({{0x00}, pat2}))},
       {"psi: discontinuity received", ""}},
      {"two sections in one packet", {MakePacket(0, 0, true, Concat({{0x00}, pat, pat2}))}, {""}},
      {"wrong crc", {MakePacket(0, 0, true, Concat({{0x00}, bad_crc}))}, {"psi: checksum not match"}},
      {"unchecked table id", {MakePacket(0, 0, true, Concat({{0x00}, other_table}))}, {""}},
      {"too short for a pat", {MakePacket(0, 0, true, Concat({{0x00}, short_pat}))}, {"psi: invalid format"}},
      {"last section before section", {MakePacket(0, 0, true, Concat({{0x00}, bad_numbers}))},
       {"psi: invalid format"}},
      {"above the table limit",
       {MakePacket(0, 0, true, Concat({{0x00}, Bytes(big_pat.begin(), big_pat.begin() + 183)})),
        MakePacket(0, 1, false, Bytes(big_pat.begin() + 183, big_pat.begin() + 367)),
        MakePacket(0, 2, false, Bytes(big_pat.begin() + 367, big_pat.begin() + 551)),
        MakePacket(0, 3, false, Bytes(big_pat.begin() + 551, big_pat.begin() + 735)),
        MakePacket(0, 4, false, Bytes(big_pat.begin() + 735, big_pat.begin() + 919)),
        MakePacket(0, 5, false, Bytes(big_pat.begin() + 919, big_pat.end()))},
       {"psi: invalid format"}},
      {"above the assembler limit", {MakePacket(0, 0, true, Concat({{0x00}, huge}))}, {"psi: assemble failed"}},
      {"unfinished at the next unit start",
       {MakePacket(0, 0, true, Concat({{178}, Bytes(178, 0xEE), Bytes(pat.begin(), pat.begin() + 5)})),
        MakePacket(0, 1, true, Concat({{0x02}, {0x00, 0x01}, pat2}))},
       {"psi: assemble failed", ""}},
      {"section completed by the pointer bytes",
       {MakePacket(0, 0, true, Concat({{177}, Bytes(177, 0xEE), Bytes(pat.begin(), pat.begin() + 6)})),
        MakePacket(0, 1, true, Concat({{10}, Bytes(pat.begin() + 6, pat.end()), pat2}))},
       {"", ""}},
      {"counter jump across the unit start",
       {MakePacket(0, 0, true, Concat({{177}, Bytes(177, 0xEE), Bytes(pat.begin(), pat.begin() + 6)})),
        MakePacket(0, 5, true, Concat({{10}, Bytes(pat.begin() + 6, pat.end()), pat2}))},
       {"psi: discontinuity received", ""}},
      {"continuation without a section in progress", {MakePacket(0, 4, false, pat)}, {}},
      {"no payload",
       {[&] {
         Packet p = MakePacket(0, 0, true, Concat({{0x00}, pat}));
         // 0x20 declares an adaptation field and no payload, so Assemble returns without
         // reporting.
         p[3] = 0x20;
         // adaptation_field_length 183 covers the rest of the packet.
         p[4] = 183;
         return p;
       }()},
       {}},
      {"transport error",
       {[&] {
         Packet p = MakePacket(0, 0, true, Concat({{0x00}, pat}));
         // Sets transport_error_indicator; the case expects no report for such a packet.
         p[1] |= 0x80;
         return p;
       }()},
       {}},
  };
  for (const Case& c : cases) {
    // A fresh assembler per case, so the counter and buffer of one case cannot leak into the next.
    PSI psi;
    const auto reports = Feed(psi, c.packets);
    std::vector<std::string> got;
    for (const Report& r : reports) got.push_back(r.error);
    EXPECT_EQ(got, c.want) << c.name;
    for (const Report& r : reports)
      if (r.error.empty() && !r.section.empty() && r.section[0] == 0x00) {
        PAT table;
        EXPECT_TRUE(table.ParsePatSection(r.section).ok()) << c.name;
        EXPECT_EQ(table.Items.size(), 1u) << c.name;
      }
  }
}

TEST(PsiTest, FieldsFollowOnlyCheckedSections) {
  PSI psi;
  auto r = Feed(psi, {MakePacket(0, 0, true, Concat({{0x00}, OnePat(1, 0x100, 5)}))});
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].error, "");
  EXPECT_EQ(psi.TableID, 0x00);
  EXPECT_EQ(psi.Version, 5);
  EXPECT_EQ(psi.SectionNumber, 0);
  EXPECT_EQ(psi.LastSectionNumber, 0);
  const std::uint32_t crc = psi.CRC;
  // The CRC of a 16-byte section is computed over its first 12 bytes.
  EXPECT_EQ(crc, crc32::Checksum(std::span(r[0].section).first(12)));

  Bytes bad = OnePat(1, 0x200, 6);
  // Byte 15 is the last stored CRC byte, so the section fails the checksum.
  bad[15] ^= 0xFF;
  r = Feed(psi, {MakePacket(0, 1, true, Concat({{0x00}, bad}))});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, "psi: checksum not match");
  // A section rejected by the checksum leaves the fields of the last checked section in place.
  EXPECT_EQ(psi.CRC, crc);
  EXPECT_EQ(psi.Version, 5);

  const Bytes other = WithCRC({0x4A, 0xF0, 0x0B, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xAA, 0xBB});
  // Counter 2 with a unit start and nothing in progress, so continuity plays no part.
  r = Feed(psi, {MakePacket(0, 2, true, Concat({{0x00}, other}))});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, "");
  EXPECT_EQ(r[0].section, other);
  EXPECT_EQ(psi.TableID, 0x00) << "no table check for other table ids";
  EXPECT_EQ(psi.CRC, crc);
}

// Random packets on one PID: nothing crashes or reads out of bounds (the sanitizers watch),
// and every report is one of the assembler's own texts or a success.
TEST(PsiTest, SurvivesRandomInput) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937 rng(12345);
  PSI psi;
  const std::vector<std::string> known = {"",
                                          "psi: pointer field out of range",
                                          "psi: discontinuity received",
                                          "psi: assemble failed",
                                          "psi: invalid format",
                                          "psi: checksum not match"};
  int reports = 0;
  for (int i = 0; i < 20000; ++i) {
    Packet p;
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    p[0] = kSyncByte;
    // With no adaptation field, byte 4 is the pointer field; values below 8 make unit starts land
    // inside the payload more often.
    if (i % 3 == 0) p[4] = static_cast<std::uint8_t>(rng() % 8);  // small pointer fields
    if (i % 5 == 0 && p[4] < 183) p[5 + p[4]] = 0x00;             // a PAT table id
    psi.Assemble(TS(p.data()), [&](const Status& st) {
      ++reports;
      const std::string text = st.ok() ? "" : st.error().Text();
      EXPECT_NE(std::find(known.begin(), known.end(), text), known.end()) << text;
      // The parsers run on whatever passes, whatever its table id; their results are ignored and
      // only memory errors matter.
      if (st.ok()) {
        PAT pat;
        PMT pmt;
        SDT sdt;
        (void)pat.ParsePatSection(psi.Payload());
        (void)pmt.ParsePmtSection(psi.Payload());
        (void)sdt.ParseSdtSection(psi.Payload());
      }
    });
  }
  EXPECT_GT(reports, 0);
}

TEST(TableParseTest, Errors) {
  // PMT: program 1, PCR PID 0x100, no programme descriptors, one H.264 entry.
  const Bytes pmt_body = {0x02, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1,
                          0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00};
  auto pmt_with = [](Bytes body) {
    // section_length counts from after byte 2 through the CRC; for the 17-byte body that is 17 + 4
    // - 3 = 18.
    const std::size_t length = body.size() + 4 - 3;
    body[1] = static_cast<std::uint8_t>(0xB0 | (length >> 8));
    body[2] = static_cast<std::uint8_t>(length);
    return WithCRC(body);
  };
  Bytes pil_1024 = pmt_body;
  // The low 4 bits of 0xF4 with 0x00 give a program_info_length of 0x400 = 1024, which the parser
  // refuses.
  pil_1024[10] = 0xF4;  // program_info_length 1024
  pil_1024[11] = 0x00;
  Bytes es_short = pmt_body;  // ES_info_length 3 holding a descriptor that claims 2 body bytes
  es_short[15] = 0xF0;
  es_short[16] = 0x03;
  // The descriptor 0A 02 needs 4 bytes but the loop holds 3, so the descriptor decoder fails and
  // its error becomes the cause.
  es_short.insert(es_short.end(), {0x0A, 0x02, 0x00});
  Bytes es_past = pmt_body;  // ES_info_length runs past the section
  // 0xF0 0x40 gives ES_info_length 64, beyond the 17-byte body.
  es_past[16] = 0x40;
  Bytes entry_cut = pmt_body;
  entry_cut.resize(entry_cut.size() - 2);  // 3 bytes of an entry left

  struct Case {
    const char* name;
    Bytes section;
    std::string want;
    std::string cause;
  };
  const std::vector<Case> pmt_cases = {
      {"valid", pmt_with(pmt_body), "", ""},
      {"program_info_length 1024", pmt_with(pil_1024), "pmt: invalid format", ""},
      {"descriptor loop one byte short", pmt_with(es_short), "pmt: descriptor: invalid format",
       "descriptor: invalid format"},
      {"ES_info past the end", pmt_with(es_past), "pmt: invalid format", ""},
      {"entry cut", pmt_with(entry_cut), "pmt: invalid format", ""},
      {"too short", Bytes(15, 0x02), "pmt: invalid format", ""},
  };
  for (const Case& c : pmt_cases) {
    PMT pmt;
    const Status st = pmt.ParsePmtSection(c.section);
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.want) << c.name;
    if (!c.cause.empty()) {
      // The outer error wraps the descriptor error, which is reached through Cause().
      ASSERT_NE(st.error().Cause(), nullptr) << c.name;
      EXPECT_EQ(st.error().Cause()->Text(), c.cause) << c.name;
    }
  }

  const Bytes pat_odd =
      WithCRC({0x00, 0xB0, 0x0F, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x64, 0x00, 0x02});
  PAT pat;
  EXPECT_EQ(pat.ParsePatSection(pat_odd).error().Text(), "pat: invalid format");
  EXPECT_EQ(pat.Items.size(), 1u) << "entries before the fault stay";
  // 11 bytes cannot hold even a PAT header with a CRC.
  EXPECT_EQ(PAT().ParsePatSection(Bytes(11, 0)).error().Text(), "pat: invalid format");

  // table id 0x42, transport_stream_id 1, original_network_id 1, then one reserved byte before the
  // service entries.
  const Bytes sdt_head = {0x42, 0xF0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xFF};
  // Entry 00 01 FC 80 03: service 1, running status 4, a 3-byte loop holding a descriptor 48 05
  // that needs 7 bytes.
  const Bytes sdt_bad_loop = WithCRC(Concat({sdt_head, {0x00, 0x01, 0xFC, 0x80, 0x03, 0x48, 0x05, 0x00}}));
  // The 9-byte loop runs past the 3 bytes that precede the CRC.
  const Bytes sdt_past = WithCRC(Concat({sdt_head, {0x00, 0x01, 0xFC, 0x80, 0x09, 0x48, 0x01, 0x00}}));
  // Only 3 of the 5 fixed bytes of a service entry are present.
  const Bytes sdt_cut = WithCRC(Concat({sdt_head, {0x00, 0x01, 0xFC}}));
  EXPECT_EQ(SDT().ParseSdtSection(sdt_bad_loop).error().Text(), "sdt: descriptor: invalid format");
  EXPECT_EQ(SDT().ParseSdtSection(sdt_past).error().Text(), "sdt: invalid format");
  EXPECT_EQ(SDT().ParseSdtSection(sdt_cut).error().Text(), "sdt: invalid format");
  EXPECT_EQ(SDT().ParseSdtSection(Bytes(14, 0x42)).error().Text(), "sdt: invalid format");
}

// ---------------------------------------------------------------- building and packetizing

// Runs a packetizer to the end; the packets carry `pid` and running counters.
template <class Table>
std::vector<Packet> Emit(Table& table, PID pid, std::uint8_t cc = 0) {
  std::vector<Packet> out;
  Packet p{};
  // The packetizer leaves the sync byte, PID and counter alone, so they are set once here and the
  // counter is stepped after each packet.
  p[0] = kSyncByte;
  MutableTS ts(p.data());
  ts.SetPID(pid);
  ts.SetCC(cc);
  // Finalize plans the sections, which must happen before the packetizer starts reading them.
  table.Finalize();
  PsiPacketizer packetizer = table.Packetizer();
  while (packetizer.Next(ts)) {
    // The packet is reused, so a copy is stored before the next call overwrites it.
    out.push_back(p);
    ts.IncrementCC();
    // Guard so that a packetizer that never ends fails the test instead of hanging.
    if (out.size() > 1000) {
      ADD_FAILURE() << "packetizer does not end";
      break;
    }
  }
  EXPECT_FALSE(packetizer.Next(ts)) << "stays done";
  return out;
}

Bytes ServiceDescriptor(const std::string& provider, const std::string& name) {
  // Tag 0x48; its length covers service_type 0x01, the two length bytes and both strings, e.g. 3 +
  // 4 + 11 = 18 for the strings used below.
  Bytes b = {0x48, static_cast<std::uint8_t>(3 + provider.size() + name.size()), 0x01,
             static_cast<std::uint8_t>(provider.size())};
  b.insert(b.end(), provider.begin(), provider.end());
  b.push_back(static_cast<std::uint8_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

TEST(PacketizerTest, SmallPmtLayout) {
  PMT pmt;
  pmt.SetPNR(1);
  pmt.SetPCR(101);
  for (PID pid : {101, 102}) {
    PmtItem item;
    item.SetType(pid == 101 ? 0x1B : 0x0F);
    item.SetPID(pid);
    pmt.Items.push_back(item);
  }
  const auto packets = Emit(pmt, 100);
  ASSERT_EQ(packets.size(), 1u);
  const Packet& p = packets[0];
  EXPECT_EQ(TS(p.data()).PID(), 100);
  EXPECT_TRUE(TS(p.data()).HasPUSI());
  EXPECT_TRUE(TS(p.data()).HasPayload());
  EXPECT_EQ(p[4], 0x00);
  EXPECT_EQ(p[5], 0x02);
  // 12 header bytes + two 5-byte entries + 4 CRC bytes = 26 section bytes, so section_length is
  // 23.
  EXPECT_EQ(((p[6] & 0x0F) << 8) | p[7], 23);
  // The upper nibble keeps section_syntax_indicator and the reserved bits from the header.
  EXPECT_EQ(p[6] & 0xF0, 0xB0);
  // The section ends at byte 30 (5 + 26 - 1), so the rest of the packet is stuffing.
  for (std::size_t i = 31; i < kPacketSize; ++i) EXPECT_EQ(p[i], 0xFF) << i;
  // The section at bytes 5-30 carries a valid CRC.
  EXPECT_EQ(crc32::Checksum(std::span(p).subspan(5, 26)), 0u);
}

TEST(PacketizerTest, RoundTrip) {
  PAT pat;
  pat.SetTSID(0x1234);
  pat.SetVersion(7);
  for (std::uint16_t n : {0, 1, 2, 300}) {
    PatItem item;
    item.SetPNR(n);
    item.SetPID(static_cast<PID>(n == 0 ? 0x10 : 0x1000 + n));
    pat.Items.push_back(item);
  }

  PMT pmt;
  pmt.SetPNR(1);
  pmt.SetPCR(0x1FFF);
  pmt.SetVersion(31);
  ASSERT_TRUE(pmt.AppendDescriptors(Bytes{0x05, 0x04, 'H', 'D', 'M', 'V'}).ok());
  const Bytes eac3 = {0x7A, 0x02, 0x80, 0x42};
  for (int i = 0; i < 3; ++i) {
    PmtItem item;
    item.SetType(i == 0 ? 0x1B : 0x06);
    item.SetPID(static_cast<PID>(0x100 + i));
    if (i > 0) {
      ASSERT_TRUE(item.AppendDescriptors(eac3).ok());
    }
    if (i == 2) {
      ASSERT_TRUE(item.AppendDescriptors(Bytes{0x0A, 0x04, 'e', 'n', 'g', 0x00}).ok());
    }
    pmt.Items.push_back(item);
  }

  SDT sdt;
  sdt.SetTSID(1);
  sdt.SetONID(0x2233);
  SdtItem service;
  service.SetServiceID(1);
  service.SetRunningStatus(4);
  service.SetPresentFollowing(true);
  ASSERT_TRUE(service.AppendDescriptors(ServiceDescriptor("Vexa", "Channel One")).ok());
  sdt.Items.push_back(service);

  struct Emitted {
    PID pid;
    std::vector<Packet> packets;
  };
  // Each table fits one packet; the PAT and PMT start from different counters to check that the
  // counter is left to the caller.
  const std::vector<Emitted> all = {{0, Emit(pat, 0, 14)}, {4096, Emit(pmt, 4096, 3)}, {17, Emit(sdt, 17)}};
  for (const Emitted& e : all) {
    ASSERT_EQ(e.packets.size(), 1u) << e.pid;
    PSI psi;
    const auto reports = Feed(psi, e.packets);
    ASSERT_EQ(reports.size(), 1u) << e.pid;
    ASSERT_EQ(reports[0].error, "") << e.pid;
    const Bytes& s = reports[0].section;
    if (e.pid == 0) {
      PAT back;
      ASSERT_TRUE(back.ParsePatSection(s).ok());
      EXPECT_EQ(back.TSID(), 0x1234);
      EXPECT_EQ(back.Version(), 7);
      ASSERT_EQ(back.Items.size(), pat.Items.size());
      for (std::size_t i = 0; i < pat.Items.size(); ++i) {
        EXPECT_EQ(back.Items[i].PNR(), pat.Items[i].PNR());
        EXPECT_EQ(back.Items[i].PID(), pat.Items[i].PID());
        EXPECT_TRUE(std::ranges::equal(back.Items[i].Bytes(), pat.Items[i].Bytes()));
      }
    } else if (e.pid == 4096) {
      PMT back;
      ASSERT_TRUE(back.ParsePmtSection(s).ok());
      // Bytes 1-2 of the built header still hold section_length 0, because the packetizer writes
      // the length only into the packet, so the comparison starts at byte 3.
      EXPECT_TRUE(std::ranges::equal(back.Header().subspan(3), pmt.Header().subspan(3)));
      EXPECT_EQ(back.PNR(), 1);
      EXPECT_EQ(back.PCR(), 0x1FFF);
      EXPECT_EQ(back.Version(), 31);
      EXPECT_TRUE(std::ranges::equal(back.Descriptors().Bytes(), Bytes{0x05, 0x04, 'H', 'D', 'M', 'V'}));
      ASSERT_EQ(back.Items.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(std::ranges::equal(back.Items[i].Bytes(), pmt.Items[i].Bytes())) << i;
      EXPECT_EQ(back.Items[0].StreamType(), StreamType::kH264);
      EXPECT_EQ(back.Items[1].StreamType(), StreamType::kEAC3);
      // 4 bytes of the 0x7A descriptor plus 6 of the 0x0A descriptor.
      EXPECT_EQ(back.Items[2].Descriptors().Size(), 10u);
    } else {
      SDT back;
      ASSERT_TRUE(back.ParseSdtSection(s).ok());
      EXPECT_TRUE(back.Actual());
      EXPECT_EQ(back.TSID(), 1);
      EXPECT_EQ(back.ONID(), 0x2233);
      ASSERT_EQ(back.Items.size(), 1u);
      const SdtItem& item = back.Items[0];
      EXPECT_EQ(item.ServiceID(), 1);
      EXPECT_EQ(item.RunningStatus(), 4);
      EXPECT_TRUE(item.IsPresentFollowing());
      EXPECT_FALSE(item.IsSchedule());
      EXPECT_FALSE(item.IsScrambled());
      Desc_48 d;
      ASSERT_TRUE(d.Decode(item.Descriptors().Bytes()).ok());
      EXPECT_EQ(d.Provider, "Vexa");
      EXPECT_EQ(d.Name, "Channel One");
    }
  }
}

TEST(PacketizerTest, MultiSectionPat) {
  PAT pat;
  for (int i = 0; i < 300; ++i) {
    PatItem item;
    item.SetPNR(static_cast<std::uint16_t>(i + 1));
    item.SetPID(static_cast<PID>(0x20 + i));
    pat.Items.push_back(item);
  }
  const auto packets = Emit(pat, 0);
  // A section holds at most 1024 bytes: 8 + 253 × 4 + 4 = 1024. So 300 entries need two sections,
  // 253 and 47.
  EXPECT_EQ(pat.LastSectionNumber(), 1);
  PSI psi;
  std::vector<int> numbers;
  PAT back;
  for (const Packet& p : packets)
    psi.Assemble(TS(p.data()), [&](const Status& st) {
      ASSERT_TRUE(st.ok()) << st.error().Text();
      numbers.push_back(psi.SectionNumber);
      EXPECT_EQ(psi.LastSectionNumber, 1);
      const std::size_t before = back.Items.size();
      ASSERT_TRUE(back.ParsePatSection(psi.Payload()).ok());
      // The first section carries 253 entries and the second the remaining 47.
      EXPECT_EQ(back.Items.size() - before, numbers.size() == 1 ? 253u : 47u);
    });
  EXPECT_EQ(numbers, (std::vector<int>{0, 1}));
  ASSERT_EQ(back.Items.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(back.Items[i].PNR(), i + 1);
    EXPECT_EQ(back.Items[i].PID(), 0x20 + i);
  }
}

TEST(PacketizerTest, MultiSectionPmtAndSdt) {
  Bytes loop;
  for (int i = 0; i < 40; ++i) loop.insert(loop.end(), {0x0A, 0x03, 'a', 'b', 'c'});
  PMT with_descriptors;
  ASSERT_TRUE(with_descriptors.AppendDescriptors(Bytes{0x0E, 0x03, 0xC0, 0x00, 0x00}).ok());
  for (int i = 0; i < 20; ++i) {
    PmtItem item;
    item.SetType(0x0F);
    item.SetPID(static_cast<PID>(0x100 + i));
    // 5 fixed bytes + 40 descriptors of 5 bytes = 205.
    ASSERT_TRUE(item.AppendDescriptors(loop).ok());  // 205 bytes each
    with_descriptors.Items.push_back(item);
  }
  const auto packets = Emit(with_descriptors, 0x30);
  PSI psi;
  PMT back;
  int sections = 0;
  for (const Packet& p : packets)
    psi.Assemble(TS(p.data()), [&](const Status& st) {
      ASSERT_TRUE(st.ok()) << st.error().Text();
      EXPECT_EQ(psi.SectionNumber, sections++);
      // No emitted section exceeds the 1024-byte table limit that the assembler checks.
      EXPECT_LE(psi.Payload().size(), 1024u);
      ASSERT_TRUE(back.ParsePmtSection(psi.Payload()).ok());
    });
  EXPECT_EQ(sections, with_descriptors.LastSectionNumber() + 1);
  EXPECT_GT(sections, 1);
  ASSERT_EQ(back.Items.size(), 20u);
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(std::ranges::equal(back.Items[i].Bytes(), with_descriptors.Items[i].Bytes()));
  EXPECT_TRUE(std::ranges::equal(back.Descriptors().Bytes(), with_descriptors.Descriptors().Bytes()))
      << "continuation sections carry no programme descriptors";

  SDT sdt;
  for (int i = 0; i < 30; ++i) {
    SdtItem item;
    item.SetServiceID(static_cast<std::uint16_t>(i));
    // Each name is long enough that 30 service entries cannot share one section.
    ASSERT_TRUE(item.AppendDescriptors(ServiceDescriptor("Provider", "Service number " + std::to_string(i) +
                                                                         std::string(60, '.')))
                    .ok());
    sdt.Items.push_back(item);
  }
  PSI sdt_psi;
  SDT sdt_back;
  int sdt_sections = 0;
  for (const Packet& p : Emit(sdt, 17))
    sdt_psi.Assemble(TS(p.data()), [&](const Status& st) {
      ASSERT_TRUE(st.ok()) << st.error().Text();
      ++sdt_sections;
      ASSERT_TRUE(sdt_back.ParseSdtSection(sdt_psi.Payload()).ok());
    });
  EXPECT_EQ(sdt_sections, sdt.LastSectionNumber() + 1);
  EXPECT_GT(sdt_sections, 1);
  ASSERT_EQ(sdt_back.Items.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(sdt_back.Items[i].ServiceID(), i);
}

TEST(PacketizerTest, OversizedEntriesDoNotLoop) {
  PMT pmt;
  PmtItem big;
  big.SetType(0x06);
  big.SetPID(0x200);
  Bytes loop;
  while (loop.size() + 10 < 1020) loop.insert(loop.end(), {0x0A, 0x08, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(big.AppendDescriptors(loop).ok());
  ASSERT_GT(big.Bytes().size(), 1008u);
  PmtItem small;
  small.SetType(0x1B);
  small.SetPID(0x100);
  PMT only_big;
  only_big.Items.push_back(big);
  pmt.Items = {small, big, small, big};

  for (PMT* table : {&pmt, &only_big}) {
    const auto packets = Emit(*table, 0x40);
    ASSERT_FALSE(packets.empty());
    PSI psi;
    PMT back;
    for (const Packet& p : packets)
      psi.Assemble(TS(p.data()), [&](const Status& st) {
        ASSERT_TRUE(st.ok()) << st.error().Text();
        ASSERT_TRUE(back.ParsePmtSection(psi.Payload()).ok());
      });
    // Entries that fit a section are all there, in order; the oversized ones are left out.
    std::size_t want = 0;
    // 1008 = 1024 - 12 header bytes - 4 CRC bytes, the most one entry may take in a PMT section.
    for (const PmtItem& item : table->Items) want += item.Bytes().size() <= 1008 ? 1 : 0;
    ASSERT_EQ(back.Items.size(), want);
    for (const PmtItem& item : back.Items) EXPECT_EQ(item.PID(), 0x100);
  }

  SDT sdt;
  SdtItem huge;
  // A 4000-byte loop fits the item's 12-bit length, but no section can hold it.
  ASSERT_TRUE(huge.AppendDescriptors(Bytes(4000, 0)).ok());
  sdt.Items.push_back(huge);
  // Such an entry can at most yield a header-only section, never an endless run of packets.
  EXPECT_LE(Emit(sdt, 17).size(), 1u);
}

TEST(TableBuildTest, AppendLimitsAndFields) {
  PmtItem item;
  EXPECT_TRUE(item.AppendDescriptors(Bytes(1000, 0)).ok());
  // 1000 + 24 = 1024 bytes reaches the limit, so the append is refused.
  const Status st = item.AppendDescriptors(Bytes(24, 0));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "failed to append pmt item descriptors: size limit");
  EXPECT_EQ(item.Descriptors().Size(), 1000u) << "a refused append changes nothing";
  EXPECT_EQ(item.Bytes()[3], 0xF3);
  // 0xF3 0xE8 is the reserved 0xF0 over ES_info_length 0x3E8 = 1000.
  EXPECT_EQ(item.Bytes()[4], 0xE8);

  PMT pmt;
  EXPECT_EQ(pmt.AppendDescriptors(Bytes(1024, 0)).error().Text(),
            "failed to append pmt descriptors: size limit");
  EXPECT_TRUE(pmt.AppendDescriptors(Bytes(1023, 0)).ok());

  SdtItem service;
  service.SetRunningStatus(4);
  service.SetScrambled(true);
  // 4095 is the largest loop length an SDT entry takes.
  EXPECT_TRUE(service.AppendDescriptors(Bytes(4095, 0)).ok());
  EXPECT_EQ(service.AppendDescriptors(Bytes(1, 0)).error().Text(),
            "failed to append sdt item descriptors: size limit");
  // The running status shares its byte with the top bits of the loop length.
  EXPECT_EQ(service.RunningStatus(), 4) << "the length keeps the status bits";
  EXPECT_TRUE(service.IsScrambled());
  EXPECT_EQ(service.Descriptors().Size(), 4095u);

  PatItem pi;
  pi.SetPID(0x1FFF);
  // Setting a smaller PID after 0x1FFF must clear the old bits while the reserved 0xE0 stays.
  pi.SetPID(0x0064);
  EXPECT_EQ(pi.Bytes()[2], 0xE0) << "reserved bits kept";
  EXPECT_EQ(pi.PID(), 100);
  PmtItem clone_src;
  clone_src.SetPID(0x123);
  PmtItem clone = clone_src.Clone();
  // The clone has its own bytes, so changing it leaves the source as it was.
  clone.SetPID(0x456);
  EXPECT_EQ(clone_src.PID(), 0x123);

  PAT pat;
  for (std::uint8_t v = 0; v < 40; ++v) {
    pat.SetVersion(v);
    // Versions 32-39 wrap to their low 5 bits, while the reserved bits and current_next (0xC1)
    // stay set.
    EXPECT_EQ(pat.Version(), v & 0x1F);
    EXPECT_EQ(pat.Header()[5] & 0xC1, 0xC1);
  }
}

TEST(PsiTest, NoAllocationPerPacket) {
  PAT pat;
  PatItem item;
  item.SetPNR(1);
  item.SetPID(0x1000);
  pat.Items.push_back(item);
  auto packets = Emit(pat, 0);
  ASSERT_EQ(packets.size(), 1u);
  PSI psi;
  int ok = 0;
  long before = 0;
  // The first round builds the assembler's fixed error values once; the rest is measured.
  for (int i = 0; i < 1001; ++i) {
    // The allocation counter is read from the second round on.
    if (i == 1) before = testing::g_allocations.load();
    // Each round sets a new counter; both packets start a section with nothing in progress, so
    // continuity plays no part.
    MutableTS(packets[0].data()).SetCC(static_cast<std::uint8_t>(i));
    psi.Assemble(TS(packets[0].data()), [&](const Status& st) { ok += st.ok() ? 1 : 0; });
    // A broken section is reported without allocating as well.
    Packet bad = packets[0];
    // Byte 20 is the last CRC byte of the 16-byte section at bytes 5-20, so this copy fails the
    // checksum.
    bad[20] ^= 0xFF;
    psi.Assemble(TS(bad.data()), [&](const Status& st) { ok += st.ok() ? 1 : 0; });
  }
  EXPECT_EQ(testing::g_allocations.load() - before, 0);
  // Only the unchanged packet of each of the 1001 rounds succeeds.
  EXPECT_EQ(ok, 1001);
}

}  // namespace
}  // namespace vexa::mpegts
