#pragma once
// Programme map table: header (first 12 bytes plus the programme-info descriptors) and one
// entry per elementary stream, each kept as raw bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"
#include "mpegts/descriptors.h"
#include "mpegts/packet.h"
#include "mpegts/psi.h"
#include "mpegts/stream_type.h"

namespace vexa::mpegts {

// stream_type (1), reserved + elementary PID (2), reserved + ES_info_length (2), descriptors.
class PmtItem {
 public:
  // 00 E0 00 F0 00: stream_type 0, PID 0, no descriptors, reserved bits set.
  PmtItem();
  // A copy of the entry's bytes (at least 5; shorter input is zero-padded).
  explicit PmtItem(std::span<const std::uint8_t> bytes);

  std::uint8_t Type() const { return header_[0]; }
  void SetType(std::uint8_t t) { header_[0] = t; }
  mpegts::PID PID() const { return static_cast<mpegts::PID>(((header_[1] & 0x1F) << 8) | header_[2]); }
  void SetPID(mpegts::PID pid);
  // The ES_info descriptor loop.
  mpegts::Descriptors Descriptors() const { return mpegts::Descriptors(std::span(header_).subspan(5)); }
  // Appends a descriptor loop; "failed to append pmt item descriptors: size limit" when the
  // loop would reach 1024 bytes.
  Status AppendDescriptors(std::span<const std::uint8_t> d);
  mpegts::StreamType StreamType() const {
    return ClassifyStreamType(header_[0], std::span(header_).subspan(5));
  }
  PmtItem Clone() const { return *this; }

  std::span<const std::uint8_t> Bytes() const { return header_; }

 private:
  std::vector<std::uint8_t> header_;
};

class PMT final : public PsiSection {
 public:
  static constexpr std::size_t kHeaderSize = 12;
  // 02 B0 00 00 00 C1 00 00 E0 00 F0 00: table_id 2, version 0, no programme descriptors.
  PMT();
  // A table with the given header (12 bytes plus programme descriptors; shorter input is
  // zero-padded to 12 bytes).
  explicit PMT(std::span<const std::uint8_t> header);

  std::vector<PmtItem> Items;

  // Parses a section that passed the assembler's table check; entries are appended to Items.
  // "pmt: invalid format", or "pmt: descriptor: invalid format" wrapping the descriptor error.
  Status ParsePmtSection(std::span<const std::uint8_t> section);

  std::uint8_t Version() const { return (header_[5] >> 1) & 0x1F; }
  void SetVersion(std::uint8_t v);
  std::uint16_t PNR() const { return static_cast<std::uint16_t>((header_[3] << 8) | header_[4]); }
  void SetPNR(std::uint16_t n);
  mpegts::PID PCR() const { return static_cast<mpegts::PID>(((header_[8] & 0x1F) << 8) | header_[9]); }
  void SetPCR(mpegts::PID pid);
  std::uint8_t SectionNumber() const { return header_[6]; }
  std::uint8_t LastSectionNumber() const { return header_[7]; }
  // The programme-info descriptor loop.
  mpegts::Descriptors Descriptors() const {
    return mpegts::Descriptors(std::span(header_).subspan(kHeaderSize));
  }
  // "failed to append pmt descriptors: size limit" when the loop would reach 1024 bytes.
  Status AppendDescriptors(std::span<const std::uint8_t> d);

  void Finalize();
  PsiPacketizer Packetizer() { return PsiPacketizer(*this); }

  std::span<const std::uint8_t> Header() const { return header_; }

  std::span<const std::uint8_t> sectionHeader(int item) override;
  std::optional<std::span<const std::uint8_t>> sectionItem(int item) const override;
  int sectionSize(int item) const override;

 private:
  std::vector<std::uint8_t> header_;
  std::uint8_t scratch_[kHeaderSize] = {};
};

}  // namespace vexa::mpegts
