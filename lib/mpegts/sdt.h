#pragma once
// Service description table (actual 0x42 or other 0x46): header (the first 11 bytes) and one
// entry per service, each kept as raw bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"
#include "mpegts/descriptors.h"
#include "mpegts/psi.h"

namespace vexa::mpegts {

// service_id (2), EIT flags (1), running status / free-CA / descriptors_loop_length (2),
// descriptors.
class SdtItem {
 public:
  // 00 00 FC 00 00: service 0, EIT flags clear, no descriptors.
  SdtItem();
  // A copy of the entry's bytes (at least 5; shorter input is zero-padded).
  explicit SdtItem(std::span<const std::uint8_t> bytes);

  std::uint16_t ServiceID() const { return static_cast<std::uint16_t>((header_[0] << 8) | header_[1]); }
  void SetServiceID(std::uint16_t id);
  bool IsSchedule() const { return (header_[2] & 0x02) != 0; }
  void SetSchedule(bool b);
  bool IsPresentFollowing() const { return (header_[2] & 0x01) != 0; }
  void SetPresentFollowing(bool b);
  std::uint8_t RunningStatus() const { return header_[3] >> 5; }
  void SetRunningStatus(std::uint8_t s);
  bool IsScrambled() const { return (header_[3] & 0x10) != 0; }
  void SetScrambled(bool b);
  mpegts::Descriptors Descriptors() const { return mpegts::Descriptors(std::span(header_).subspan(5)); }
  // "failed to append sdt item descriptors: size limit" when the loop would exceed 4095 bytes.
  Status AppendDescriptors(std::span<const std::uint8_t> d);

  std::span<const std::uint8_t> Bytes() const { return header_; }

 private:
  std::vector<std::uint8_t> header_;
};

class SDT final : public PsiSection {
 public:
  static constexpr std::size_t kHeaderSize = 11;
  // 42 F0 00 00 00 C1 00 00 00 00 FF: actual transport stream, version 0.
  SDT();
  explicit SDT(std::span<const std::uint8_t> header);

  std::vector<SdtItem> Items;

  // Parses a section that passed the assembler's table check; services are appended to Items.
  // "sdt: invalid format", or "sdt: descriptor: invalid format" wrapping the descriptor error.
  Status ParseSdtSection(std::span<const std::uint8_t> section);

  bool Actual() const { return header_[0] == 0x42; }
  std::uint8_t Version() const { return (header_[5] >> 1) & 0x1F; }
  void SetVersion(std::uint8_t v);
  std::uint16_t TSID() const { return static_cast<std::uint16_t>((header_[3] << 8) | header_[4]); }
  void SetTSID(std::uint16_t id);
  std::uint16_t ONID() const { return static_cast<std::uint16_t>((header_[8] << 8) | header_[9]); }
  void SetONID(std::uint16_t id);
  std::uint8_t SectionNumber() const { return header_[6]; }
  std::uint8_t LastSectionNumber() const { return header_[7]; }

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
