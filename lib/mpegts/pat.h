#pragma once
// Programme association table. A table keeps its section header bytes and each entry its own
// bytes, so a parsed table re-emits unchanged and a built one is already in wire form.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"
#include "mpegts/packet.h"
#include "mpegts/psi.h"

namespace vexa::mpegts {

// One programme: program_number, 3 reserved bits and the 13-bit PID.
class PatItem {
 public:
  // 00 00 E0 00: programme 0, PID 0, reserved bits set.
  PatItem();
  // A copy of the entry's 4 bytes (shorter input is zero-padded).
  explicit PatItem(std::span<const std::uint8_t> bytes);

  std::uint16_t PNR() const { return static_cast<std::uint16_t>((header_[0] << 8) | header_[1]); }
  void SetPNR(std::uint16_t n);
  mpegts::PID PID() const { return static_cast<mpegts::PID>(((header_[2] & 0x1F) << 8) | header_[3]); }
  void SetPID(mpegts::PID pid);

  std::span<const std::uint8_t> Bytes() const { return header_; }

 private:
  std::vector<std::uint8_t> header_;
};

class PAT final : public PsiSection {
 public:
  static constexpr std::size_t kHeaderSize = 8;
  // 00 B0 00 00 00 C1 00 00: table_id 0, section syntax set, version 0, current_next set.
  PAT();
  // A table with the given header (its first 8 bytes; shorter input is zero-padded).
  explicit PAT(std::span<const std::uint8_t> header);

  std::vector<PatItem> Items;

  // Parses a section that passed the assembler's table check; entries are appended to Items.
  // "pat: invalid format" on a malformed section (entries before the fault stay).
  Status ParsePatSection(std::span<const std::uint8_t> section);

  std::uint8_t Version() const { return (header_[5] >> 1) & 0x1F; }
  void SetVersion(std::uint8_t v);
  std::uint16_t TSID() const { return static_cast<std::uint16_t>((header_[3] << 8) | header_[4]); }
  void SetTSID(std::uint16_t id);
  std::uint8_t SectionNumber() const { return header_[6]; }
  std::uint8_t LastSectionNumber() const { return header_[7]; }

  // Plans the sections (section_number 0, last_section_number) before an emission.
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
