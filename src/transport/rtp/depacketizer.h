#pragma once
// Depacketizers: turn the payloads of one RTP track into the bytes of its access units, appended
// to the track's frame assembler (an encoding::Encoder). Where an access unit begins and ends,
// the timestamps and the loss of packets are the demuxer's business; a depacketizer only says
// when a payload damaged the unit it was appended to.
//
// Threads: a depacketizer belongs to one track of one demuxer and is called under its lock.
// Nothing is allocated per packet (a changed in-band parameter set is copied into a buffer that
// keeps its capacity).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "encoding/encoder.h"

namespace vexa::transport::rtp {

class Depacketizer {
 public:
  virtual ~Depacketizer() = default;
  // A new access unit begins; the encoder was just cleared.
  virtual void Begin() = 0;
  // Appends what `payload` carries to the unit in `enc`. False when the payload is malformed or
  // continues a fragment whose start is missing: the unit is damaged and must not be passed on.
  // A payload that is merely not supported is dropped and returns true.
  virtual bool Decode(std::span<const std::uint8_t> payload, encoding::Encoder& enc) = 0;
  // Packets were lost: a fragmented NAL unit in progress is abandoned.
  virtual void Lost() = 0;
  // Whether `payload` can open a unit after lost packets: it starts the first slice of a
  // picture, or something that comes before slices. Packets before it may then have been
  // parameter sets (which the depacketizer puts back) but no part of the picture.
  virtual bool StartsUnit(std::span<const std::uint8_t> payload) const = 0;
  // Every packet carries whole access units (audio): each packet is a unit of its own, and a
  // lost packet damages no other.
  virtual bool PacketIsUnit() const { return false; }
};

// What H.264 and H.265 share: NAL units written with start codes, parameter sets remembered (from
// the session description first, then from the stream as they arrive) and put in front of the
// first key slice of a unit that does not carry them. Parameter sets that come after a slice
// (some senders repeat them before every slice of a key picture) are remembered, not written:
// there they would start a new access unit for the decoder.
class NalDepacketizer : public Depacketizer {
 public:
  // The kinds of NAL unit the writer cares about; a parameter set is its slot (0..kSlots-1).
  static constexpr int kSlots = 3;
  static constexpr int kOther = -1;
  static constexpr int kKey = -2;    // a slice of a picture that decodes alone
  static constexpr int kSlice = -3;  // any other slice

  // The parameter sets currently known, by slot (empty: none).
  const std::vector<std::uint8_t>& ParameterSet(int slot) const {
    return sets_[static_cast<std::size_t>(slot)];
  }

 protected:
  // `slots` parameter-set kinds, in slot order; `sets` from the session description (fewer or
  // empty ones are fine).
  NalDepacketizer(int slots, const std::vector<std::vector<std::uint8_t>>& sets);

  void beginUnit();
  // Starts a NAL unit of kind `kind` with its header bytes; the caller appends the rest.
  void startNal(encoding::Encoder& enc, int kind, std::span<const std::uint8_t> header);
  // A whole NAL unit (header included); a parameter set is remembered.
  void wholeNal(encoding::Encoder& enc, int kind, std::span<const std::uint8_t> nal);

  // Inside a fragmented NAL unit whose end has not come yet.
  bool inFragment_ = false;

 private:
  virtual void beforeFirstNal(encoding::Encoder&) {}

  int slots_;
  std::array<std::vector<std::uint8_t>, kSlots> sets_;
  std::array<bool, kSlots> seen_{};  // the unit carries this set already
  bool started_ = false;             // the unit has a NAL unit
  bool sliced_ = false;              // the unit has a slice
  bool inserted_ = false;            // the stored sets were put in this unit
};

}  // namespace vexa::transport::rtp
