/*
 * Turns a stream context into a single-programme transport stream, handed packet by packet to the
 * output callback. InitSPTS must run first: it rebuilds PAT and PMT with a bumped version and
 * gives each element a PID, a packet template and a preallocated PES buffer. InitSDT optionally
 * adds a service table. Mux then writes one frame's PES into its element's buffer and repeats the
 * tables at key frames or on a timer. esMuxAll interleaves the pending PES of the elements in
 * proportion to their byte rates. Continuity counters live in the packet templates and advance on
 * every send.
 */
#include "transport/mpegts/muxer.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "base/log.h"
#include "encoding/codec.h"
#include "mpegts/pes.h"

namespace vexa::transport::mpegts {

namespace ts = vexa::mpegts;

namespace {

// The template is zeroed, so its CC starts at 0 and its flags are clear, then given the sync byte
// and PID. Later code only patches flags, payload and CC.
void InitPacket(ts::Packet& packet, ts::PID pid) {
  packet.fill(0);
  packet[0] = ts::kSyncByte;
  ts::MutableTS(packet.data()).SetPID(pid);
}

constexpr std::size_t kMaxServiceName = 248;
constexpr float kMinStep = 1.0f;

}  // namespace

// Only the PAT packet is prepared here. siMuxAll sends nothing until InitSPTS fills the PAT items.
Muxer::Muxer(PacketWriteFn output) : output_(std::move(output)) {
  pat_.SetTSID(1);
  InitPacket(patPacket_, 0);
}

// Under the address sanitizer the buffers come from the allocator, whose red zones catch a
// write past their end; a mapping of our own would hide it.
#if defined(__SANITIZE_ADDRESS__)
void Muxer::PesBuffer::Allocate(std::size_t n) {
  // The buffer is released first, so reallocating an existing buffer frees the old one.
  release();
  bytes_ = new std::uint8_t[n];
  size_ = n;
}

void Muxer::PesBuffer::release() {
  delete[] bytes_;
  bytes_ = nullptr;
  size_ = 0;
}
#else
void Muxer::PesBuffer::Allocate(std::size_t n) {
  release();
  // An anonymous private mapping starts zero-filled. A failure is reported as bad_alloc, as
  // operator new would.
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  bytes_ = static_cast<std::uint8_t*>(p);
  size_ = n;
}

void Muxer::PesBuffer::release() {
  if (bytes_ != nullptr) ::munmap(bytes_, size_);
  bytes_ = nullptr;
  size_ = 0;
}
#endif

void Muxer::InitSPTS(const stream::Context& ctx) {
  // The version advances modulo 32 because the field has five bits (31 becomes 0), so receivers
  // see both tables as new after each re-initialisation. PAT and PMT share it.
  const std::uint8_t version = static_cast<std::uint8_t>((pat_.Version() + 1) % 32);

  ts::PatItem program;
  program.SetPNR(1);
  program.SetPID(kPmtPID);
  pat_.Items.assign(1, program);
  pat_.SetVersion(version);

  pmt_ = std::make_unique<ts::PMT>();
  pmt_->SetVersion(version);
  pmt_->SetPNR(1);
  // The PCR travels in the video packets, so the PCR PID is the first video element's PID;
  // without video it stays on element 0.
  ts::PID pcr_pid = kFirstElementPID;
  for (std::size_t i = 0; i < ctx.Elements.size(); ++i) {
    if (ctx.Elements[i] && ctx.Elements[i]->IsVideo()) {
      pcr_pid = static_cast<ts::PID>(kFirstElementPID + i);
      break;
    }
  }
  pmt_->SetPCR(pcr_pid);
  InitPacket(pmtPacket_, kPmtPID);

  esList_.clear();
  // Clearing before resizing gives every element a default-constructed state.
  esList_.resize(ctx.Elements.size());
  for (std::size_t i = 0; i < ctx.Elements.size(); ++i) {
    const stream::Element* element = ctx.Elements[i].get();
    // A null element is described with the kNone codec.
    const encoding::CodecInfo& codec =
        encoding::Info(element != nullptr ? element->GetCodec() : stream::Codec::kNone);
    // Element i always uses kFirstElementPID + i, which matches the PCR choice above.
    const ts::PID pid = static_cast<ts::PID>(kFirstElementPID + i);

    ts::PmtItem item;
    item.SetType(codec.streamType);
    item.SetPID(pid);
    if (codec.pmtDescriptors && !element->Descriptors.empty()) {
      if (auto st = item.AppendDescriptors(element->Descriptors); !st.ok()) {
        log::Printf("Muxer: PID {}: {}", pid, st.error().Text());
      }
    }
    pmt_->Items.push_back(std::move(item));

    EsMux& e = esList_[i];
    InitPacket(e.packet, pid);
    // Only video and audio set a kind; other codecs keep the default-constructed value.
    switch (codec.kind) {
      case encoding::MediaKind::kVideo: e.kind = Kind::kVideo; break;
      case encoding::MediaKind::kAudio: e.kind = Kind::kAudio; break;
      case encoding::MediaKind::kNone: break;
    }
    // PES stream ids 0xE0 to 0xEF are video, so they get the larger buffer.
    const bool video_id = codec.streamID >= 0xE0 && codec.streamID <= 0xEF;
    e.buffer.Allocate(video_id ? kVideoPESBuffer : kOtherPESBuffer);
    ts::MutablePES pes(e.buffer.data());
    pes.SetPrefix();
    pes.SetStreamID(codec.streamID);
    pes.SetLength(0);
    // 0x84 holds the '10' marker bits with data_alignment_indicator set. Bytes 7 and 8 (flags and
    // header length) are rewritten by Mux for each frame, and the length stays 0 (unbounded)
    // except for audio.
    e.buffer[6] = 0x84;
    e.buffer[7] = 0;
    e.buffer[8] = 0;
  }
  pmt_->Finalize();
  pat_.Finalize();
  initialized_ = true;
}

void Muxer::InitSDT(std::string_view name) {
  // Cut to 248 so that the descriptor length name+7 fits its byte: 248+7 = 255.
  if (name.size() > kMaxServiceName) name = name.substr(0, kMaxServiceName);
  auto sdt = std::make_unique<ts::SDT>();
  sdt->SetTSID(1);
  sdt->SetONID(1);

  ts::SdtItem service;
  service.SetServiceID(1);
  // Running status 4 marks the service as running.
  service.SetRunningStatus(4);
  static constexpr std::string_view kProvider = "Vexa";
  std::vector<std::uint8_t> desc;
  desc.reserve(name.size() + 9);
  desc.push_back(0x48);
  // The 7 covers the service type byte, the provider length byte, the four provider bytes and the
  // name length byte.
  desc.push_back(static_cast<std::uint8_t>(name.size() + 7));
  desc.push_back(0x01);  // digital television
  desc.push_back(static_cast<std::uint8_t>(kProvider.size()));
  desc.insert(desc.end(), kProvider.begin(), kProvider.end());
  desc.push_back(static_cast<std::uint8_t>(name.size()));
  desc.insert(desc.end(), name.begin(), name.end());
  if (auto st = service.AppendDescriptors(desc); !st.ok()) {
    log::Printf("Muxer: sdt: {}", st.error().Text());
  }
  sdt->Items.push_back(std::move(service));
  sdt->Finalize();
  sdt_ = std::move(sdt);
  // Re-initialising the template restarts the SDT continuity counter at 0.
  InitPacket(sdtPacket_, kSdtPID);
}

void Muxer::send(ts::Packet& packet) {
  // The counter advances after output, so the template always holds the CC for the next packet on
  // its PID.
  output_(std::span<const std::uint8_t>(packet.data(), packet.size()));
  ts::MutableTS(packet.data()).IncrementCC();
}

template <class Table>
void Muxer::siMux(Table& table, ts::Packet& packet) {
  // The packetizer writes each chunk into the table's own template, which is sent at once.
  ts::PsiPacketizer packetizer = table.Packetizer();
  while (packetizer.Next(ts::MutableTS(packet.data()))) send(packet);
}

void Muxer::siMuxAll() {
  // An empty PAT means InitSPTS has not run. The PAT goes first so that a receiver can locate the
  // PMT.
  if (pat_.Items.empty()) return;
  siMux(pat_, patPacket_);
  if (pmt_) siMux(*pmt_, pmtPacket_);
  if (sdt_) siMux(*sdt_, sdtPacket_);
}

void Muxer::Mux(const stream::Context& ctx, int index) {
  if (!initialized_ || !output_) {
    log::Stdout("!!!Muxer: InitSPTS: m.esList == nil");
    return;
  }
  // A context that grew since InitSPTS has no writer for the new index.
  if (index < 0 || static_cast<std::size_t>(index) >= esList_.size() ||
      static_cast<std::size_t>(index) >= ctx.Elements.size() || ctx.Elements[index] == nullptr) {
    return;
  }
  EsMux& e = esList_[index];
  const stream::Element& element = *ctx.Elements[index];
  if (element.Disabled) return;

  // Sends whatever is left of this element's previous frame before its buffer is overwritten.
  if (e.skip < e.size) mux(e, e.size);

  e.size = e.skip = 0;
  const vexa::mpegts::Timestamp pts = offset_ != 0 ? element.Pts.Add(offset_) : element.Pts;
  const vexa::mpegts::Timestamp dts = offset_ != 0 ? element.Dts.Add(offset_) : element.Dts;
  // The DTS is kept for PCR and table timing. The duration below is converted to 90 kHz ticks:
  // 1001 at timescale 30000 gives 3003.
  e.dts = dts;
  // A negative duration (timestamps running backwards) counts as none; read as unsigned it
  // would make the frame's rate vanish and the interleaving below never finish.
  e.duration = element.Timescale > 0 && element.Duration > 0
                   ? static_cast<std::uint64_t>(element.Duration) * 90000u /
                         static_cast<std::uint64_t>(element.Timescale)
                   : 0;

  ts::MutablePES pes(e.buffer.data());
  // Flags and header length are cleared first so that an earlier frame's DTS flag does not
  // survive. The header data length then becomes 5 with PTS only, or 10 with DTS.
  e.buffer[7] = 0;
  e.buffer[8] = 0;
  pes.SetPTS(pts);
  e.buffer[8] = 5;
  if (pts != dts) {
    pes.SetDTS(dts);
    e.buffer[8] = 10;
  }
  // With no encoder, an empty frame or a frame too large for the buffer, e.size stays 0 and
  // nothing is sent for the frame.
  if (element.Encoder == nullptr) return;
  const std::span<const std::uint8_t> frame = element.Encoder->Frame();
  if (frame.empty()) return;
  const std::size_t header = 9u + e.buffer[8];
  if (frame.size() > e.buffer.size() - header) return;  // too large for a PES: dropped
  std::memcpy(e.buffer.data() + header, frame.data(), frame.size());
  e.size = header + frame.size();

  switch (e.kind) {
    case Kind::kAudio: {
      // PES_packet_length counts the three bytes after it plus the header data and the payload. A
      // 400-byte frame with PTS only gives 3+5+400 = 408.
      const std::size_t length = e.buffer[8] + frame.size() + 3;
      // A length that does not fit 16 bits is written as 0, "unbounded".
      pes.SetLength(length <= 0xFFFF ? static_cast<std::uint16_t>(length) : 0);
      break;
    }
    case Kind::kVideo: {
      e.af = true;
      const stream::VideoEncoder* video = element.Video();
      e.rai = video != nullptr && video->IsKeyFrame();
      // The PCR is in 27 MHz units, 300 ticks before the DTS: DTS 90300 gives 90000×300 =
      // 27,000,000. At a DTS of 300 or less no new PCR is computed.
      if (e.dts > 300) e.pcr = (e.dts - 300) * 300;
      break;
    }
    case Kind::kOther: break;
  }

  // Tables go out before every random access point, so a decoder joining there finds them.
  // Otherwise element 0 repeats them once SiInterval has passed since the last send.
  if (e.rai) {
    siMuxAll();
    siTime_ = e.dts;
  } else if (index == 0 && e.dts.Delta(siTime_) >= SiInterval) {
    siMuxAll();
    siTime_ = e.dts;
  }

  // A frame without a duration has no rate to pace it by: it goes out in one pass.
  e.step = e.duration > 0 ? static_cast<float>(e.size) * 90.0f / static_cast<float>(e.duration.Value())
                          : static_cast<float>(e.size);
  // At least a byte per millisecond, so that a frame with an absurdly long duration still
  // earns a packet's budget within a few hundred passes.
  e.step = std::max(e.step, kMinStep);
  // step is bytes per millisecond (90 ticks). A 30000-byte frame lasting 3003 ticks gives about
  // 899 bytes per pass.
  esMuxAll();
}

void Muxer::esMuxAll() {
  for (;;) {
    for (EsMux& e : esList_) {
      // The loop ends at the first element, in list order, whose step is zero or whose current
      // frame is fully sent. Other elements keep their unsent rest for their next Mux or for
      // Flush.
      if (e.step == 0 || e.skip >= e.size) return;
      e.remain += e.step;
      // remain grows by step on each pass. mux sends whole packets, so it can overshoot and leave
      // remain negative, a debt paid off before that element sends again.
      if (e.remain >= 0) {
        const float budget = std::min(e.remain, static_cast<float>(e.size));
        const std::size_t sent = mux(e, static_cast<std::size_t>(budget));
        e.remain -= static_cast<float>(sent);
      }
    }
  }
}

void Muxer::Flush(const stream::Context& ctx) {
  for (std::size_t i = 0; i < esList_.size(); ++i) {
    // Disabled elements are skipped. Every other pending frame goes out in full.
    if (i < ctx.Elements.size() && ctx.Elements[i] && ctx.Elements[i]->Disabled) continue;
    EsMux& e = esList_[i];
    if (e.skip < e.size) mux(e, e.size);
  }
}

std::size_t Muxer::mux(EsMux& e, std::size_t budget) {
  const std::size_t start = e.skip;
  // limit sits one byte past the budget, so even a budget of 0 sends a packet. Sending ends on
  // packet boundaries, so the returned count can exceed the budget.
  const std::size_t limit = std::min(e.size, start + budget + 1);
  std::uint8_t* p = e.packet.data();
  ts::MutableTS packet(p);

  if (e.skip == 0) {
    packet.SetPUSI();
    packet.SetPayload();
    packet.ClearAF();
    std::size_t header = 4;
    // On video the first packet carries an adaptation field: a flags byte with random access 0x40,
    // whose length grows to 7 with a PCR (flags plus six PCR bytes). header is 4 + length byte +
    // field, for example 12 with a PCR, which leaves 176 payload bytes.
    if (e.af) {
      packet.SetAF();
      p[4] = 1;
      p[5] = 0;
      if (e.rai) p[5] |= 0x40;
      if (e.pcr != kNoPCR) {
        packet.SetPCR(e.pcr);
        p[4] = 7;
      }
      header = 5u + p[4];
    }
    const std::size_t n = std::min(ts::kPacketSize - header, e.size - e.skip);
    std::memcpy(p + header, e.buffer.data() + e.skip, n);
    // A short last piece is padded out to 188 bytes by Fill.
    if (header + n < ts::kPacketSize) packet.Fill(header + n);
    e.skip += n;
    send(e.packet);
    // Later packets of this PES carry neither a unit start nor an adaptation field.
    packet.ClearPUSI();
    packet.ClearAF();
  }
  while (e.skip < limit) {
    // Each continuation packet carries up to 184 bytes.
    const std::size_t n = std::min<std::size_t>(ts::kPacketSize - 4, e.size - e.skip);
    packet.ClearAF();
    std::memcpy(p + 4, e.buffer.data() + e.skip, n);
    if (4 + n < ts::kPacketSize) packet.Fill(4 + n);
    e.skip += n;
    send(e.packet);
  }
  return e.skip - start;
}

}  // namespace vexa::transport::mpegts
