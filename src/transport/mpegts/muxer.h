#pragma once
// Muxer: writes a stream context as a single-programme MPEG transport stream with a fixed
// layout whatever the source looked like: PAT, PMT on PID 100 (programme 1), elementary streams
// from PID 101 in element order, the PCR on the first video stream (PID 101 when the
// video comes first), an SDT (provider "Vexa") once a service name is
// known. The tables go out before every key frame and at least every 250 ms of element 0's
// time. Each frame becomes one PES built in a preallocated buffer and cut into one reused
// 188-byte packet; the streams' packets are interleaved roughly in proportion to their rates.
//
// Threads: none of its own. The segmenter drives it on the receiver's input task and the
// output callback runs there.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "mpegts/packet.h"
#include "mpegts/pat.h"
#include "mpegts/pmt.h"
#include "mpegts/sdt.h"
#include "mpegts/timestamp.h"
#include "transport/stream/context.h"

namespace vexa::transport::mpegts {

// Receives one 188-byte packet. The muxer reuses the bytes after the call returns.
using PacketWriteFn = std::function<void(std::span<const std::uint8_t>)>;

class Muxer {
 public:
  static constexpr vexa::mpegts::PID kPmtPID = 100;
  static constexpr vexa::mpegts::PID kFirstElementPID = 101;
  static constexpr vexa::mpegts::PID kSdtPID = 17;
  // "No PCR" marker: one past the largest PCR.
  static constexpr std::uint64_t kNoPCR = vexa::mpegts::kPCRModulus;
  // PES buffer sizes: 128 bytes more than the largest frame buffer of each kind.
  static constexpr std::size_t kVideoPESBuffer = 524416;
  static constexpr std::size_t kOtherPESBuffer = 65664;

  explicit Muxer(PacketWriteFn output);
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Maximum distance between table repetitions on element 0, in 90 kHz ticks (250 ms).
  vexa::mpegts::Timestamp SiInterval = 22500;

  // Rebuilds the programme for the elements of `ctx`: new PAT/PMT version, one PES writer per
  // element; a PES still in progress is dropped.
  void InitSPTS(const stream::Context& ctx);
  // Rebuilds the SDT with `name` as service name. Names longer than 248 bytes are cut to 248:
  // the service descriptor cannot hold more.
  void InitSDT(std::string_view name);
  // Added (modulo 2^33) to every PTS, DTS and PCR written from now on: moves the output onto
  // another time line than the frames' own (0 unless set).
  void SetTimestampOffset(std::uint64_t ticks) { offset_ = ticks & (vexa::mpegts::kTimestampModulus - 1); }
  std::uint64_t TimestampOffset() const { return offset_; }
  // Writes the frame element `index` holds now. Before InitSPTS it only prints a warning.
  void Mux(const stream::Context& ctx, int index);
  // Sends what is left of every PES in progress (of the enabled elements), so that the output
  // so far ends on whole frames; used before a segment is closed.
  void Flush(const stream::Context& ctx);

  // The current PAT/PMT version (for inspection).
  std::uint8_t Version() const { return pat_.Version(); }

 private:
  enum class Kind { kOther, kVideo, kAudio };

  // A PES buffer that is not zero-filled: its memory is only touched (and paged in) as far as
  // frames reach. It is a mapping of its own: from the allocator a buffer this size would come
  // out of an arena once the first one is freed (glibc raises its mapping threshold then), reuse
  // pages other allocations touched, and stay resident in the arena after it is freed. A channel
  // remakes its buffers at every change of its stream.
  class PesBuffer {
   public:
    PesBuffer() = default;
    PesBuffer(PesBuffer&& other) noexcept
        : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    PesBuffer& operator=(PesBuffer&& other) noexcept {
      if (this != &other) {
        release();
        bytes_ = std::exchange(other.bytes_, nullptr);
        size_ = std::exchange(other.size_, 0);
      }
      return *this;
    }
    PesBuffer(const PesBuffer&) = delete;
    PesBuffer& operator=(const PesBuffer&) = delete;
    ~PesBuffer() { release(); }

    // Replaces the buffer with `n` fresh bytes; throws std::bad_alloc when they cannot be mapped.
    void Allocate(std::size_t n);
    std::uint8_t* data() { return bytes_; }
    std::size_t size() const { return size_; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }

   private:
    void release();

    std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
  };

  struct EsMux {
    vexa::mpegts::Packet packet{};
    Kind kind = Kind::kOther;
    bool af = false;
    bool rai = false;
    std::uint64_t pcr = kNoPCR;
    vexa::mpegts::Timestamp dts;
    vexa::mpegts::Timestamp duration;
    float step = 0;
    float remain = 0;
    std::size_t size = 0;
    std::size_t skip = 0;
    PesBuffer buffer;
  };

  void siMuxAll();
  template <class Table>
  void siMux(Table& table, vexa::mpegts::Packet& packet);
  void esMuxAll();
  // Sends PES bytes of `e` with a byte budget; the first packet of a PES always goes out.
  // Returns the bytes sent.
  std::size_t mux(EsMux& e, std::size_t budget);
  void send(vexa::mpegts::Packet& packet);

  PacketWriteFn output_;
  vexa::mpegts::PAT pat_;
  vexa::mpegts::Packet patPacket_{};
  std::unique_ptr<vexa::mpegts::PMT> pmt_;
  vexa::mpegts::Packet pmtPacket_{};
  std::unique_ptr<vexa::mpegts::SDT> sdt_;
  vexa::mpegts::Packet sdtPacket_{};
  vexa::mpegts::Timestamp siTime_;
  bool initialized_ = false;  // esList exists
  std::uint64_t offset_ = 0;  // SetTimestampOffset
  std::vector<EsMux> esList_;
};

}  // namespace vexa::transport::mpegts
