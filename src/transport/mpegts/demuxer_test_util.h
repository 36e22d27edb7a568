/*
 * Produces test inputs and captures outputs for the MPEG-TS demuxer tests. TsBuilder appends
 * 188-byte packets to its public `out` buffer. Pat, Pmt and Sdt wrap a table body through
 * LongSection and then Section, and Pes frames a payload through PesBytes. All of them end in
 * Packet, which draws a continuity counter per PID from next_cc. RecordingSink is handed to the
 * writer under test and keeps each callback in arrival order, with a WrittenFrame summary per
 * written element so that tests can compare whole runs with ==.
 */
#pragma once
// Helpers for the demuxer tests: a sink that records what it is given, and a builder of small
// transport streams with exactly the tables and PES packets a case needs.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mpegts/crc32/crc32.h"
#include "transport/stream/output_writer.h"

namespace vexa::transport::mpegts::testing {

using Bytes = std::vector<std::uint8_t>;

// Reads the whole file from the source tree's testdata directory. If the file cannot be opened the
// stream is in a failed state and the result is empty, which callers check for.
inline Bytes ReadFixture(const std::string& name) {
  std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/testdata/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Value snapshot of one WriteElement call. The defaulted == compares every field, so a test can
// match a frame down to its content hash.
struct WrittenFrame {
  int index;
  std::uint64_t pts;
  std::uint64_t dts;
  std::int64_t duration;
  std::size_t size;
  std::uint64_t hash;  // FNV-1a of the frame bytes
  bool video;
  bool key;
  int width, height;
  bool operator==(const WrittenFrame&) const = default;
};

inline std::uint64_t Fnv(std::span<const std::uint8_t> b) {
  std::uint64_t h = 1469598103934665603ull;
  // Each byte is XORed into the 64-bit state, which is then multiplied with wrap-around modulo
  // 2^64. An empty span returns the starting constant.
  for (auto c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Records every call in order. Event names: "context", "name", "write".
class RecordingSink : public stream::OutputWriterSink {
 public:
  void Close() override { events.push_back("close"); }
  stream::TsCorrection& DtsCorrection() override { return dts_; }
  stream::TsCorrection& PtsCorrection() override { return pts_; }
  void ResetStartPtsDtsTime() override {}
  void UpdateStreamContext(stream::Context& ctx) override {
    events.push_back("context");
    ++contexts;
    // Stores the element count at each context update, so tests can see how many elements had been
    // announced by then.
    elements_at_context.push_back(ctx.Elements.size());
  }
  void UpdateStreamName(std::string_view name) override {
    events.push_back("name");
    names.emplace_back(name);
  }
  void WriteElement(stream::Context& ctx, int index) override {
    events.push_back("write");
    // at() throws for an index the context does not hold.
    const auto& el = *ctx.Elements.at(index);
    const auto* v = el.Video();
    // Non-video elements are recorded with a 0x0 resolution and key false.
    const auto [w, h] = v ? v->GetResolution() : std::pair<int, int>{0, 0};
    frames.push_back({index, el.Pts.Value(), el.Dts.Value(), el.Duration, el.Encoder->Frame().size(),
                      Fnv(el.Encoder->Frame()), v != nullptr, v != nullptr && v->IsKeyFrame(), w, h});
  }

  std::vector<std::string> events;
  std::vector<std::string> names;
  std::vector<WrittenFrame> frames;
  std::vector<std::size_t> elements_at_context;
  int contexts = 0;

 private:
  stream::TsCorrection pts_, dts_;
};

// Builds transport packets with per-PID continuity counters.
class TsBuilder {
 public:
  // One packet: header, optional adaptation-field stuffing so that `payload` (at most 184
  // bytes) ends the packet.
  void Packet(std::uint16_t pid, bool pusi, const Bytes& payload, std::optional<std::uint8_t> cc = {}) {
    // An explicit cc is written as given and leaves the PID's stored counter untouched, so the
    // next automatic packet continues from the stored value.
    std::uint8_t c = cc ? *cc : next_cc(pid);
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>((pusi ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<std::uint8_t>(pid & 0xFF);
    // Payloads longer than 184 bytes are cut to 184.
    const std::size_t n = std::min<std::size_t>(payload.size(), 184);
    // A full 184-byte payload needs no adaptation field (control bits 01). Otherwise control 11
    // adds one whose length fills the gap.
    if (n == 184) {
      p[3] = static_cast<std::uint8_t>(0x10 | c);
    } else {
      p[3] = static_cast<std::uint8_t>(0x30 | c);
      // Example: a 10-byte payload gives adaptation length 173, so 4+1+173 header bytes leave
      // exactly 10 at the end. With 183 bytes the length is 0 and no flags byte is written.
      p[4] = static_cast<std::uint8_t>(183 - n);
      // The flags byte is zeroed and the rest of the field stays 0xFF stuffing.
      if (183 - n > 0) p[5] = 0x00;
    }
    std::copy(payload.begin(), payload.begin() + n, p.end() - n);
    out.insert(out.end(), p.begin(), p.end());
  }

  // A section (CRC appended here) in as many packets as it needs, pointer_field 0.
  void Section(std::uint16_t pid, Bytes section) {
    // The CRC is computed over the section as passed in and appended big-endian.
    const std::uint32_t crc = vexa::mpegts::crc32::Checksum(section);
    for (int i = 3; i >= 0; --i) section.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    Bytes first = {0x00};
    // The first packet spends one byte on pointer_field, so it holds 183 section bytes and later
    // packets hold 184. Example: 300 bytes including the CRC go out as 183, then 117 with
    // stuffing.
    std::size_t pos = std::min<std::size_t>(section.size(), 183);
    first.insert(first.end(), section.begin(), section.begin() + pos);
    Packet(pid, true, first);
    while (pos < section.size()) {
      const std::size_t n = std::min<std::size_t>(section.size() - pos, 184);
      Packet(pid, false, Bytes(section.begin() + pos, section.begin() + pos + n));
      pos += n;
    }
  }

  static Bytes LongSection(std::uint8_t table_id, std::uint16_t ext, std::uint8_t version, const Bytes& body,
                           std::uint8_t sn = 0, std::uint8_t lsn = 0) {
    // section_length counts the five bytes from the table id extension through
    // last_section_number, plus the body and the CRC that Section appends. 0xB0 sets the syntax
    // indicator and the reserved bits, and 0xC1 puts the version in bits 1 to 5 with current_next
    // set.
    const std::size_t len = 5 + body.size() + 4;
    Bytes s = {table_id,
               static_cast<std::uint8_t>(0xB0 | (len >> 8)),
               static_cast<std::uint8_t>(len & 0xFF),
               static_cast<std::uint8_t>(ext >> 8),
               static_cast<std::uint8_t>(ext & 0xFF),
               static_cast<std::uint8_t>(0xC1 | (version << 1)),
               sn,
               lsn};
    s.insert(s.end(), body.begin(), body.end());
    return s;
  }

  // PAT with (programme, PMT PID) entries.
  void Pat(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& programs, std::uint8_t version = 0,
           std::uint16_t tsid = 1) {
    Bytes body;
    for (auto [pnr, pid] : programs) {
      // Each 13-bit PMT PID gets three reserved bits (0xE0) above it.
      body.insert(body.end(),
                  {static_cast<std::uint8_t>(pnr >> 8), static_cast<std::uint8_t>(pnr & 0xFF),
                   static_cast<std::uint8_t>(0xE0 | (pid >> 8)), static_cast<std::uint8_t>(pid & 0xFF)});
    }
    Section(0, LongSection(0x00, tsid, version, body));
  }

  struct Stream {
    std::uint8_t type;
    std::uint16_t pid;
    Bytes descriptors = {};
  };
  void Pmt(std::uint16_t pid, std::uint16_t pnr, const std::vector<Stream>& streams,
           std::uint8_t version = 0) {
    Bytes body = {0xE1, 0x00, 0xF0, 0x00};  // PCR PID 256, no programme descriptors
    for (const auto& s : streams) {
      // Each entry holds the stream type, then the 13-bit PID under reserved bits, then
      // ES_info_length under four reserved bits, followed by the descriptor bytes.
      body.insert(body.end(), {s.type, static_cast<std::uint8_t>(0xE0 | (s.pid >> 8)),
                               static_cast<std::uint8_t>(s.pid & 0xFF),
                               static_cast<std::uint8_t>(0xF0 | (s.descriptors.size() >> 8)),
                               static_cast<std::uint8_t>(s.descriptors.size() & 0xFF)});
      body.insert(body.end(), s.descriptors.begin(), s.descriptors.end());
    }
    Section(pid, LongSection(0x02, pnr, version, body));
  }

  void Sdt(const std::string& provider, const std::string& name, std::uint8_t version = 0) {
    // The service descriptor's length counts the service type byte (0x01) and the two string
    // length bytes besides the strings.
    Bytes desc = {0x48, static_cast<std::uint8_t>(3 + provider.size() + name.size()), 0x01,
                  static_cast<std::uint8_t>(provider.size())};
    desc.insert(desc.end(), provider.begin(), provider.end());
    desc.push_back(static_cast<std::uint8_t>(name.size()));
    desc.insert(desc.end(), name.begin(), name.end());
    Bytes body = {0x00, 0x01, 0xFF};  // original_network_id, reserved
    // The service entry holds service_id 1, then reserved bits with both EIT flags clear, then
    // running status 4 (top bits 100) and free_CA 0 above the 12-bit descriptor loop length.
    body.insert(body.end(), {0x00, 0x01, 0xFC, static_cast<std::uint8_t>(0x80 | (desc.size() >> 8)),
                             static_cast<std::uint8_t>(desc.size() & 0xFF)});
    body.insert(body.end(), desc.begin(), desc.end());
    // Sent on PID 17 as table 0x42, with transport stream id 1 as the extension.
    Section(17, LongSection(0x42, 1, version, body));
  }

  // A PES header (with PTS, and DTS when given) followed by `payload`.
  static Bytes PesBytes(std::uint8_t stream_id, std::optional<std::uint64_t> pts,
                        std::optional<std::uint64_t> dts, const Bytes& payload) {
    // The fixed part holds the start code prefix, the stream id, PES_packet_length 0, the marker
    // byte 0x80, the flags and the header data length.
    Bytes h = {0x00, 0x00, 0x01, stream_id, 0x00, 0x00, 0x80, 0x00, 0x00};
    auto ts = [&](std::uint8_t prefix, std::uint64_t t) {
      // A 33-bit timestamp takes five bytes: the top three bits, then two 15-bit groups, each part
      // closed by a marker bit 1, with `prefix` supplying the 4-bit code.
      h.push_back(static_cast<std::uint8_t>(prefix | ((t >> 29) & 0x0E) | 1));
      h.push_back(static_cast<std::uint8_t>((t >> 22) & 0xFF));
      h.push_back(static_cast<std::uint8_t>(((t >> 14) & 0xFE) | 1));
      h.push_back(static_cast<std::uint8_t>((t >> 7) & 0xFF));
      h.push_back(static_cast<std::uint8_t>(((t << 1) & 0xFE) | 1));
    };
    if (pts) {
      // The flags are 0x80 for PTS only and 0xC0 for both. A dts given without a pts is not
      // written.
      h[7] = dts ? 0xC0 : 0x80;
      ts(dts ? 0x30 : 0x20, *pts);
      if (dts) ts(0x10, *dts);
    }
    // The header data length is 0, 5 or 10.
    h[8] = static_cast<std::uint8_t>(h.size() - 9);
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
  }

  // A whole PES cut into packets; the first carries the unit start.
  void Pes(std::uint16_t pid, std::uint8_t stream_id, std::optional<std::uint64_t> pts,
           std::optional<std::uint64_t> dts, const Bytes& payload) {
    // Example: a 400-byte payload with PTS and DTS makes 419 PES bytes, sent as 184, 184 and 51
    // with stuffing.
    const Bytes pes = PesBytes(stream_id, pts, dts, payload);
    std::size_t pos = 0;
    bool first = true;
    while (pos < pes.size() || first) {
      const std::size_t n = std::min<std::size_t>(pes.size() - pos, 184);
      Packet(pid, first, Bytes(pes.begin() + pos, pes.begin() + pos + n));
      pos += n;
      first = false;
    }
  }

  // The first packet on a PID gets 0. Each later call advances the counter modulo 16, so 15 wraps
  // to 0.
  std::uint8_t next_cc(std::uint16_t pid) {
    auto [it, fresh] = cc_.try_emplace(pid, 0);
    if (!fresh) it->second = (it->second + 1) & 0x0F;
    return it->second;
  }

  // Holds all packets in call order. Tests feed or compare this buffer directly.
  Bytes out;

 private:
  std::map<std::uint16_t, std::uint8_t> cc_;
};

}  // namespace vexa::transport::mpegts::testing
