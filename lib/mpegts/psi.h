#pragma once
// PSI/SI sections: reassembly from transport packets with continuity and CRC checks, and the
// packetizer that turns a table back into transport packets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "error/error.h"
#include "mpegts/packet.h"

namespace vexa::mpegts {

// A non-owning reference to a callable, so that reporting a section never allocates.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
      FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, A... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<A>(args)...);
        }) {}
  R operator()(A... args) const { return call_(obj_, std::forward<A>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Called once per finished or failed section: success, or the reason it was dropped.
using AssembleFn = FunctionRef<void(const Status&)>;

inline constexpr std::size_t kMaxSectionSize = 4096;
inline constexpr std::size_t kMaxTableSectionSize = 1024;

// Section assembler, one per PID that carries tables. After a success report, Payload() holds
// the section (from table_id to CRC) until the next Assemble. A success report has passed the
// table check: for PAT, CAT, PMT and SDT sections the size limits and the CRC, and the fields
// below describe that section. Sections of other table ids are reported without a check and
// leave the fields alone. Uses a fixed buffer; nothing is allocated per packet.
class PSI {
 public:
  std::uint8_t TableID = 0;
  std::uint8_t Version = 0;
  std::uint8_t SectionNumber = 0;
  std::uint8_t LastSectionNumber = 0;
  std::uint32_t CRC = 0;

  // Feeds one transport packet of this PID; calls `fn` zero, one or two times.
  void Assemble(TS packet, AssembleFn fn);
  // The assembled section bytes.
  std::span<const std::uint8_t> Payload() const { return {buffer_.data(), payload_size_}; }
  void Clear() { skip_ = size_ = payload_size_ = 0; }

 private:
  enum class Feed { kNeedMore, kComplete, kFailed };
  Feed FeedBytes(std::span<const std::uint8_t> bytes);
  Status Check();
  void Report(const Status& outcome, AssembleFn fn);

  std::uint8_t cc_ = 0;
  std::array<std::uint8_t, kMaxSectionSize> buffer_{};
  std::size_t skip_ = 0;
  std::size_t size_ = 0;
  // Size of the last section reported as a success; 0 once new bytes arrive.
  std::size_t payload_size_ = 0;
};

// How the packetizer reads a table; PAT, PMT and SDT implement it. `item` is the index of the
// entry at which a section starts, -1 for the start of the table.
class PsiSection {
 public:
  virtual ~PsiSection() = default;
  // The fixed header bytes of the section starting at `item` (section_number updated).
  virtual std::span<const std::uint8_t> sectionHeader(int item) = 0;
  // The bytes of entry `item`: none past the last entry; empty for entries that are skipped.
  virtual std::optional<std::span<const std::uint8_t>> sectionItem(int item) const = 0;
  // Size of the section starting at `item`, CRC included; 0 when nothing is left.
  virtual int sectionSize(int item) const = 0;
};

// Turns a finalized table into transport packets. The table must outlive the packetizer and
// stay unchanged while it runs; make a new packetizer for every emission.
class PsiPacketizer {
 public:
  explicit PsiPacketizer(PsiSection& inner) : inner_(&inner) {}

  // Fills `packet` (whose sync byte, PID and continuity counter the caller keeps) with the
  // next piece of the table; false when the table was emitted completely and the packet was
  // not touched. A section always ends its packet; the rest is stuffed with 0xFF.
  bool Next(MutableTS packet);

 private:
  PsiSection* inner_;
  int sectionItem_ = -1;
  int sectionSize_ = 0;
  int sectionFill_ = 0;
  int skip_ = 0;
  std::uint32_t crc_ = 0;
  bool done_ = false;
};

}  // namespace vexa::mpegts
