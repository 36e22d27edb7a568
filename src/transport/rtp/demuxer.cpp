/*
 * Turns the RTP packets of up to kMaxMedia tracks into timestamped access units for the timing
 * stage. SetMedia creates a track with its depacketizer and appends one element to the stream
 * context. OnRTP checks sequence numbers, decides where units begin and feeds each payload into
 * that element's encoder. beginUnit passes the held unit to the stage, stamped through outputTime.
 * SetRtpInfo and OnRTCP move a track's clock origin, and alignBySenderReports ties the
 * first-packet origins to one reference track. All state is held under lock_, while the counters
 * are atomics so stats() can read them without the lock.
 */
#include "transport/rtp/demuxer.h"

#include <utility>

#include "transport/rtp/aac.h"
#include "transport/rtp/h264.h"
#include "transport/rtp/h265.h"
#include "transport/rtp/payload.h"

namespace vexa::transport::rtp {

namespace {

// RTCP packet type of a sender report.
constexpr std::uint8_t kSenderReport = 200;

// Reads a big-endian 32-bit value from four bytes.
std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// a * b / c rounded toward minus infinity (c > 0), without overflow for any RTP step.
std::int64_t MulDivFloor(std::int64_t a, std::int64_t b, std::int64_t c) {
  // The 128-bit product cannot overflow, even for a 2^32 factor times an RTP distance.
  const __int128 n = static_cast<__int128>(a) * b;
  __int128 q = n / c;
  // Division truncates toward zero, so negative quotients are stepped down: -7 / 2 gives -3,
  // remainder -1, so the result is -4.
  if (n % c != 0 && n < 0) --q;
  return static_cast<std::int64_t>(q);
}

}  // namespace

// A null output gets a fresh writer. timing_ is built from name_ and *output_, which works because
// both are declared, and so initialized, before it.
Demuxer::Demuxer(std::string name, std::shared_ptr<stream::OutputWriter> output, Timeline& timeline,
                 timing::Options options)
    : name_(std::move(name)),
      output_(output ? std::move(output) : std::make_shared<stream::OutputWriter>()),
      timeline_(&timeline),
      timing_(name_, *output_, std::move(options)) {}

// Takes no lock itself; every caller already holds lock_.
Demuxer::trackDemuxer* Demuxer::track(int mediaId) {
  if (mediaId < 0 || mediaId >= kMaxMedia) return nullptr;
  return demuxList_[static_cast<std::size_t>(mediaId)].get();
}

bool Demuxer::SetMedia(int mediaId, const Track& track) {
  std::lock_guard guard(lock_);
  if (mediaId < 0 || mediaId >= kMaxMedia || demuxList_[static_cast<std::size_t>(mediaId)]) return false;
  if (track.clockRate <= 0) return false;
  auto t = std::make_unique<trackDemuxer>();
  stream::Codec codec = stream::Codec::kNone;
  switch (track.codec) {
    case TrackCodec::kH264:
      codec = stream::Codec::kH264;
      t->decoder = std::make_unique<RtpH264>(track.parameterSets);
      break;
    case TrackCodec::kH265:
      codec = stream::Codec::kH265;
      t->decoder = std::make_unique<RtpH265>(track.parameterSets);
      break;
    case TrackCodec::kAAC:
      codec = stream::Codec::kAAC;
      t->decoder = NewRtpAAC(track.aacConfig);
      break;
  }
  // Units are rescaled to 90 kHz before the stage sees them.
  auto el = stream::NewElement(codec, 90000);
  // A failed element or decoder leaves every member untouched, so the media id stays free.
  if (!el || !t->decoder) return false;
  // A session starts mid-stream: nothing is written before the first picture that decodes alone.
  if (el->IsVideo()) timing_.WaitForKeyFrame();
  // The index the element is about to take in Elements.
  t->elementID = static_cast<int>(sc_.Elements.size());
  t->clockRate = track.clockRate;
  demuxList_[static_cast<std::size_t>(mediaId)] = std::move(t);
  sc_.Elements.push_back(std::move(el));
  ++tracks_;
  timing_.UpdateStreamContext(sc_);
  return true;
}

std::size_t Demuxer::TrackCount() const {
  std::lock_guard guard(lock_);
  return tracks_;
}

// Each counter is loaded on its own, so the fields are not one consistent snapshot.
Demuxer::Stats Demuxer::stats() const {
  return {counters_.packets.load(std::memory_order_relaxed),
          counters_.invalid.load(std::memory_order_relaxed), counters_.late.load(std::memory_order_relaxed),
          counters_.gaps.load(std::memory_order_relaxed), counters_.damaged.load(std::memory_order_relaxed)};
}

void Demuxer::OnRTP(std::stop_token stop, int mediaId, std::span<const std::uint8_t> packet) {
  std::lock_guard guard(lock_);
  trackDemuxer* t = track(mediaId);
  // Packets of media without a track are not counted at all.
  if (t == nullptr) return;
  const auto header = ReadHeader(packet);
  const auto payload = Payload(packet);
  if (!header || !payload) {
    counters_.invalid.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  counters_.packets.fetch_add(1, std::memory_order_relaxed);
  // Counted before the late check, so duplicates still add to the writer's totals.
  output_->Counters.Add(output_->Counters.packets);
  output_->ReadTotalBytes.fetch_add(payload->size(), std::memory_order_relaxed);
  if (output_->UpdateStreamContext()) output_->SyncStreamContext(sc_);

  bool gap = false;
  if (t->haveSeq) {
    // Wrapping 16-bit difference: last 65535 and sequence 0 give a step of 1. Last 10 and sequence
    // 9 give 65535.
    const std::uint16_t step = static_cast<std::uint16_t>(header->sequence - t->lastSeq);
    // A step of 0 is a duplicate. Steps above 65023 are 1 to 512 behind. Anything else, including
    // a restart, is taken as forward.
    if (step == 0 || step > 0xFFFF - kLateWindow) {
      counters_.late.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    gap = step != 1;
  }
  t->haveSeq = true;
  t->lastSeq = header->sequence;

  Depacketizer& dec = *t->decoder;
  const bool perPacket = dec.PacketIsUnit();
  // A unit begins with the first packet, with every packet for per-packet codecs, and otherwise
  // whenever the timestamp changes.
  const bool next = perPacket || !t->inUnit || header->timestamp != t->timestamp;
  if (gap) {
    counters_.gaps.fetch_add(1, std::memory_order_relaxed);
    output_->Counters.Add(output_->Counters.continuityErrors);
    dec.Lost();
    // The unit in progress lost its end, unless its marker came; a continued unit lost a part.
    if (!perPacket && t->inUnit && (!t->complete || !next)) t->damaged = true;
  }
  // Runs before decoding, so this packet's payload lands in the new unit.
  if (next) beginUnit(stop, *t, header->timestamp);
  // A new unit after lost packets may have lost its beginning.
  if (gap && next && !perPacket && !dec.StartsUnit(*payload)) t->damaged = true;
  if (!t->damaged) {
    stream::Encoder& enc = *sc_.Elements[static_cast<std::size_t>(t->elementID)]->Encoder;
    // Once damaged, the unit's later packets are skipped until the next unit begins.
    if (!dec.Decode(*payload, enc)) t->damaged = true;
  }
  // The marker does not end the unit; only the next unit's start releases it.
  if (header->marker) t->complete = true;
}

void Demuxer::beginUnit(std::stop_token stop, trackDemuxer& t, std::uint32_t ts) {
  stream::Element& el = *sc_.Elements[static_cast<std::size_t>(t.elementID)];
  // The bytes are cleared before the stage call, so the damaged unit reaches the stage empty but
  // its time still counts.
  if (t.damaged) {
    // An empty unit is not written; its time still ends the one before.
    el.Encoder->Clear();
    counters_.damaged.fetch_add(1, std::memory_order_relaxed);
  }
  std::int64_t pts = outputTime(t, ts);
  std::int64_t dts = pts;
  // The stage receives the new unit's time while the encoder still holds the previous unit's
  // bytes.
  timing_.Unit(std::move(stop), sc_, t.elementID, pts, dts);
  timeline_->Note(pts);
  el.Encoder->Clear();
  t.decoder->Begin();
  t.inUnit = true;
  t.complete = false;
  t.damaged = false;
  t.timestamp = ts;
}

std::int64_t Demuxer::outputTime(trackDemuxer& t, std::uint32_t ts) {
  // The base is taken once, at the first unit of any track.
  if (!based_) {
    based_ = true;
    base_ = timeline_->SessionStart();
  }
  if (t.origin == Origin::kNone) {
    setOrigin(t, ts, Origin::kFirstPacket);
    alignBySenderReports();
  }
  // rel grows by wrapped 32-bit steps into 64 bits. Timestamp 2^32-296 then 200 gives a step of
  // +496, and long sessions never wrap.
  if (!t.haveRel) {
    t.haveRel = true;
    t.rel = static_cast<std::int32_t>(ts - t.originRtp);
  } else {
    t.rel += static_cast<std::int32_t>(ts - t.lastTs);
  }
  t.lastTs = ts;
  // At 48 kHz, rel 1024 becomes 1024 * 90000 / 48000 = 1920.
  return base_ + MulDivFloor(t.rel, 90000, t.clockRate);
}

void Demuxer::setOrigin(trackDemuxer& t, std::uint32_t rtp, Origin from) {
  // Units already stamped keep their place; later ones count from the new origin.
  if (t.haveRel) t.rel += static_cast<std::int32_t>(t.originRtp - rtp);
  t.originRtp = rtp;
  t.origin = from;
}

// The sequence number is ignored; only rtptime moves the origin.
void Demuxer::SetRtpInfo(int mediaId, std::optional<std::uint16_t>, std::optional<std::uint32_t> rtptime) {
  std::lock_guard guard(lock_);
  trackDemuxer* t = track(mediaId);
  if (t == nullptr || !rtptime) return;
  setOrigin(*t, *rtptime, Origin::kRtpInfo);
}

void Demuxer::OnRTCP(int mediaId, std::span<const std::uint8_t> packet) {
  std::lock_guard guard(lock_);
  trackDemuxer* t = track(mediaId);
  if (t == nullptr) return;
  // A compound packet: each part is a 4-byte header and (length + 1) 32-bit words in all.
  while (packet.size() >= 4 && (packet[0] & 0xC0) == 0x80) {
    const std::size_t size = 4 * ((std::size_t{packet[2]} << 8 | packet[3]) + 1);
    if (size > packet.size()) return;
    // 28 bytes cover the header, SSRC, 64-bit NTP time, RTP time and the two counts.
    if (packet[1] == kSenderReport && size >= 28) {
      const std::uint64_t ntp = std::uint64_t{Be32(&packet[8])} << 32 | Be32(&packet[12]);
      t->sr = SenderReport{ntp, Be32(&packet[16])};
      alignBySenderReports();
      // Only the first sender report of a compound packet is used, and it replaces any earlier
      // one.
      return;
    }
    packet = packet.subspan(size);
  }
}

// Tracks whose origin is only their first packet take the reference track's origin instant
// through the NTP times of their sender reports, once.
void Demuxer::alignBySenderReports() {
  // The reference is the lowest id with both an origin and a report, and stays fixed once chosen.
  if (reference_ < 0) {
    for (int i = 0; i < kMaxMedia; ++i) {
      const trackDemuxer* r = demuxList_[static_cast<std::size_t>(i)].get();
      if (r != nullptr && r->origin != Origin::kNone && r->sr) {
        reference_ = i;
        break;
      }
    }
    if (reference_ < 0) return;
  }
  const trackDemuxer& r = *demuxList_[static_cast<std::size_t>(reference_)];
  // NTP time (32.32) of the origin instant, from the reference track's clock.
  const std::int64_t sinceReport = static_cast<std::int32_t>(r.originRtp - r.sr->rtp);
  const std::uint64_t instant =
      r.sr->ntp + static_cast<std::uint64_t>(MulDivFloor(sinceReport, std::int64_t{1} << 32, r.clockRate));
  for (int i = 0; i < kMaxMedia; ++i) {
    trackDemuxer* t = demuxList_[static_cast<std::size_t>(i)].get();
    // Tracks aligned by RTP-Info or already by a report are skipped, so each track moves at most
    // once.
    if (t == nullptr || i == reference_ || !t->sr || t->origin == Origin::kRtpInfo ||
        t->origin == Origin::kSenderReport)
      continue;
    const std::int64_t offset = static_cast<std::int64_t>(instant - t->sr->ntp);  // 32.32, signed
    // For example, audio reported 0.5 s after the instant gives ticks -24000 at 48 kHz. Its origin
    // becomes 400000 - 24000 = 376000.
    const std::int64_t ticks = MulDivFloor(offset, t->clockRate, std::int64_t{1} << 32);
    setOrigin(*t, t->sr->rtp + static_cast<std::uint32_t>(ticks), Origin::kSenderReport);
  }
}

}  // namespace vexa::transport::rtp
