#include "transport/mpegts/demuxer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/duration.h"
#include "base/log.h"
#include "encoding/codec.h"
#include "mpegts/descriptors.h"
#include "mpegts/pat.h"
#include "mpegts/pes.h"
#include "mpegts/pmt.h"
#include "mpegts/psi.h"
#include "mpegts/sdt.h"
#include "mpegts/stream_type.h"

namespace vexa::transport::mpegts {

namespace ts = vexa::mpegts;
using demux_detail::esDemux;
using demux_detail::Handler;
using demux_detail::patContext;
using demux_detail::pmtContext;
using demux_detail::sdtContext;

namespace demux_detail {

struct esDemux final : Handler {
  esDemux(int id, bool is_video) : Handler(Kind::kEs), elementID(id), video(is_video) {}

  int elementID;
  // Cached: whether the element's encoder is a video encoder.
  bool video;
  std::array<std::uint8_t, Demuxer::kHeaderBuffer> buffer;
  // -1: waiting for a unit start; 0: header done, payload goes to the encoder; 1..128: header
  // bytes collected in buffer.
  int size = -1;
  std::uint8_t cc = 0;
  // Continuity counter of the last payload packet taken live, -1 before the first.
  int lastCc = -1;
  // Timestamps of the PES header parsed in the current packet (0 when it started none), and
  // of the one before.
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int64_t prevPts = 0;
  std::int64_t prevDts = 0;
  // The frame written while handling the current packet was a video key frame.
  bool isKeyFrame = false;
};

// The table handlers: a section assembler and what the last sections looked like.
class psiDemuxer : public Handler {
 public:
  using Handler::Handler;
  void Assemble(Demuxer& d, ts::TS packet) {
    section.Assemble(packet, [&](const Status& st) {
      if (!st.ok()) {
        log::Printf("transport/mpegts: {}", st.error().Text());
        return;
      }
      onSection(d);
    });
  }
  ts::PSI section;

 protected:
  virtual void onSection(Demuxer& d) = 0;
};

class patContext final : public psiDemuxer {
 public:
  patContext() : psiDemuxer(Kind::kPat) {}
  ts::PAT pat;
  // CRC of the PAT section 0 last handled; 0 = none.
  std::uint32_t checksum = 0;

 private:
  void onSection(Demuxer& d) override { d.onPat(*this); }
};

class pmtContext final : public psiDemuxer {
 public:
  pmtContext() : psiDemuxer(Kind::kPmt) {}
  ts::PMT pmt;
  // One CRC per section number.
  std::vector<std::uint32_t> checksum;

 private:
  void onSection(Demuxer& d) override { d.onPmt(*this); }
};

class sdtContext final : public psiDemuxer {
 public:
  sdtContext() : psiDemuxer(Kind::kSdt) {}
  ts::SDT sdt;
  // Per table (0: actual 0x42, 1: other 0x46), one CRC per section number.
  std::array<std::vector<std::uint32_t>, 2> checksum;

 private:
  void onSection(Demuxer& d) override { d.onSdt(*this); }
};

}  // namespace demux_detail

namespace {

// The element for a PMT entry, or none for streams the system does not carry.
std::unique_ptr<stream::Element> NewElement(const ts::PmtItem& item) {
  const stream::Codec codec = encoding::CodecOfStreamType(item.StreamType());
  auto el = stream::NewElement(codec, 90000);
  if (!el) return nullptr;
  if (encoding::Info(codec).pmtDescriptors) {
    // The muxer repeats the loop from the first enhanced AC-3 descriptor on.
    for (ts::Descriptors d = item.Descriptors(); !d.Empty(); d = d.Next()) {
      if (!d.Check().ok()) break;
      ts::Desc_7A desc;
      if (desc.Decode(d.First()).ok()) {
        el->Descriptors.assign(d.Bytes().begin(), d.Bytes().end());
        break;
      }
    }
  }
  return el;
}

}  // namespace

Demuxer::Demuxer(std::string name, stream::OutputWriter& output, timing::Options timing)
    : name_(std::move(name)),
      output_(&output),
      timing_(name_, output, std::move(timing)),
      playBuffer_(name_, PlayBufferHost{
                             .prepare = [this] { preparePlayBuffer(); },
                             .base = [this] { return timing_.ReplayBase(); },
                             .set_avg_packet_ts = [this](int64_t avg) { timing_.SetAverageFrameStep(avg); },
                             .packet =
                                 [this](const std::uint8_t* p) {
                                   packetStep(ts::TS(p));
                                   retired_.clear();
                                 },
                             .restart = [this] { Restart(); },
                             .running =
                                 [this](bool on) {
                                   timing_.SetReplaying(on);
                                   output_->Report(on ? base::events::Kind::kPlayBufferStart
                                                      : base::events::Kind::kPlayBufferEnd,
                                                   "");
                                 },
                         }) {
  demuxList_[0] = std::make_unique<patContext>();
  demuxList_[17] = std::make_unique<sdtContext>();
}

// Before each replay pass: only video plays, every encoder starts empty, and every element's
// next header passes without timestamp checks.
void Demuxer::preparePlayBuffer() {
  for (auto& el : sc_.Elements) {
    if (!el->IsVideo()) el->Disabled = true;
    if (el->Encoder) el->Encoder->Clear();
    el->AdjustTS = true;
  }
}

namespace {
std::int64_t SteadyNs() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}
}  // namespace

// A replay the run ends counts its time up to here; the play buffer's own destructor ends it.
Demuxer::~Demuxer() {
  if (playBuffer_.IsRunning()) output_->Counters.PlayBufferStopped(SteadyNs());
}

void Demuxer::Restart() {
  slicer_.Reset();
  for (auto& h : demuxList_) h.reset();
  demuxList_[0] = std::make_unique<patContext>();
  demuxList_[17] = std::make_unique<sdtContext>();
  timing_.WaitForKeyFrame();
}

Status Demuxer::Demux(std::stop_token ctx, std::span<const std::uint8_t> chunk) {
  ctx_ = std::move(ctx);
  // Packets are counted here and added to the shared counter once per chunk, however the loop
  // below returns.
  struct Count {
    std::uint64_t n = 0;
    stream::InputCounters& to;
    ~Count() { to.Add(to.packets, n); }
  } packets{0, output_->Counters};
  std::span<const std::uint8_t> rest = chunk;
  for (bool first = true;; first = false) {
    bool lost_sync = false;
    for (auto p = slicer_.Begin(rest); p; p = slicer_.Next()) {
      if (p->Sync() == ts::kSyncByte) {
        ++packets.n;
        packetStep(*p);
        retired_.clear();
        continue;
      }
      // The slicer cuts at fixed steps once it has found a sync byte, so stray bytes inside
      // the stream would misalign every later packet. Start again at the next sync byte after
      // the bad packet's start (a packet completed from the previous chunk started before
      // this chunk).
      const std::uint8_t* at = p->Data();
      std::size_t from = 0;
      if (at >= rest.data() && at < rest.data() + rest.size())
        from = static_cast<std::size_t>(at - rest.data()) + 1;
      slicer_.Reset();
      const void* sync =
          from < rest.size() ? std::memchr(rest.data() + from, ts::kSyncByte, rest.size() - from) : nullptr;
      rest = sync == nullptr ? std::span<const std::uint8_t>()
                             : rest.subspan(static_cast<const std::uint8_t*>(sync) - rest.data());
      lost_sync = true;
      break;
    }
    if (!lost_sync) {
      // After a resynchronisation the chunk starts at a sync byte, so only the first pass can
      // report a sync error.
      if (first) return slicer_.Err();
      return Ok();
    }
    if (rest.empty()) return Ok();
  }
}

void Demuxer::packetStep(ts::TS packet) {
  const std::size_t pid = packet.PID();
  if (pid >= kPidCount) return;
  Handler* h = demuxList_[pid].get();
  if (h == nullptr) return;
  if (h->kind != Handler::Kind::kEs) {
    playBuffer_.addPlayBufferPacket(packet.Data(), false);
    static_cast<demux_detail::psiDemuxer*>(h)->Assemble(*this, packet);
    return;
  }
  auto& es = static_cast<esDemux&>(*h);
  if (packet.HasPayload() && !packet.HasTEI() && !playBuffer_.IsRunning()) checkContinuity(es, packet);
  // The play buffer keeps copies of the video packets, with the timestamps of the PES header
  // each one starts, and cuts its group of pictures at every key frame written.
  const bool buffered = es.video && playBuffer_.addPlayBufferPacket(packet.Data(), true);
  pesStep(es, packet);
  if (buffered) {
    if (es.pts != 0 || es.dts != 0)
      playBuffer_.setPlayBufferTimestamps(es.pts, es.dts, es.prevPts, es.prevDts);
    if (es.isKeyFrame) {
      playBuffer_.swapPlayBufferPackets();
      es.isKeyFrame = false;
    }
  }
}

// A payload packet continues its PID's count by one; a repeated count (a duplicate packet) and a
// packet that flags a discontinuity in its adaptation field are in order.
void Demuxer::checkContinuity(esDemux& es, ts::TS packet) {
  const std::uint8_t cc = packet.CC();
  const int last = std::exchange(es.lastCc, cc);
  if (last < 0 || cc == last || cc == ((last + 1) & 0x0F)) return;
  if (packet.HasAF() && packet.Data()[4] > 0 && (packet.Data()[5] & 0x80) != 0) return;
  output_->Counters.Add(output_->Counters.continuityErrors);
}

void Demuxer::setHandler(std::size_t pid, std::unique_ptr<Handler> h) {
  if (demuxList_[pid]) retired_.push_back(std::move(demuxList_[pid]));
  demuxList_[pid] = std::move(h);
}

void Demuxer::removeHandlers(Handler::Kind kind) {
  for (auto& h : demuxList_) {
    if (h && h->kind == kind) retired_.push_back(std::move(h));
  }
}

void Demuxer::onPat(patContext& ctx) {
  auto& psi = ctx.section;
  const auto section = psi.Payload();
  // Only section 0 of a PAT is used; other tables on PID 0 are not PATs.
  if (section.empty() || section[0] != 0x00) return;
  if (psi.CRC == ctx.checksum || psi.SectionNumber != 0) return;
  if (ctx.checksum != 0) {
    ctx.pat.Items.clear();
    removeHandlers(Handler::Kind::kPmt);
  }
  ctx.checksum = psi.CRC;
  if (auto st = ctx.pat.ParsePatSection(section); !st.ok()) {
    log::Printf("PAT {}", st.error().Text());
    return;
  }
  TSID = static_cast<std::uint16_t>((section[3] << 8) | section[4]);
  for (const auto& item : ctx.pat.Items) {
    // Programme 0 points at the network PID.
    if (item.PNR() == 0 || item.PID() >= kPidCount) continue;
    setHandler(item.PID(), std::make_unique<pmtContext>());
  }
}

void Demuxer::onPmt(pmtContext& ctx) {
  auto& psi = ctx.section;
  const auto section = psi.Payload();
  if (section.empty() || section[0] != 0x02) return;
  const std::size_t sn = psi.SectionNumber;
  const std::size_t sections = std::size_t{psi.LastSectionNumber} + 1;
  auto& sums = ctx.checksum;
  if (sums.size() == sections && sums[sn] == psi.CRC) return;
  if (sums.empty() || sn >= sums.size() || sums[sn] != 0) {
    // A new or changed PMT: the element list is built again from scratch.
    sums.assign(sections, 0);
    ctx.pmt.Items.clear();
    removeHandlers(Handler::Kind::kEs);
    sc_.Elements.clear();
    timing_.ElementsCleared();
  }
  sums[sn] = psi.CRC;
  if (auto st = ctx.pmt.ParsePmtSection(section); !st.ok()) {
    log::Printf("PMT {}", st.error().Text());
    return;
  }
  for (const auto& item : ctx.pmt.Items) {
    const std::size_t pid = item.PID();
    if (pid >= kPidCount || demuxList_[pid]) continue;
    if (sc_.Elements.size() >= kMaxElements) break;
    auto el = NewElement(item);
    if (!el) continue;
    const bool video = el->IsVideo();
    demuxList_[pid] = std::make_unique<esDemux>(static_cast<int>(sc_.Elements.size()), video);
    sc_.Elements.push_back(std::move(el));
  }
  timing_.UpdateStreamContext(sc_);
}

void Demuxer::onSdt(sdtContext& ctx) {
  auto& psi = ctx.section;
  const auto section = psi.Payload();
  // Other tables share PID 17 (the bouquet association table, stuffing).
  if (section.empty() || (section[0] != 0x42 && section[0] != 0x46)) return;
  auto& sums = ctx.checksum[(psi.TableID >> 2) & 1];
  const std::size_t sections = std::size_t{psi.LastSectionNumber} + 1;
  if (sums.size() != sections) sums.assign(sections, 0);
  if (sums[psi.SectionNumber] == psi.CRC) return;
  sums[psi.SectionNumber] = psi.CRC;
  if (ctx.sdt.Items.size() >= kMaxSdtServices) ctx.sdt.Items.clear();
  if (auto st = ctx.sdt.ParseSdtSection(section); !st.ok()) {
    log::Printf("SDT {}", st.error().Text());
    return;
  }
  std::string name;
  bool found = false;
  for (const auto& item : ctx.sdt.Items) {
    for (ts::Descriptors d = item.Descriptors(); !d.Empty() && !found; d = d.Next()) {
      if (!d.Check().ok()) break;
      if (d.Tag() != 0x48) continue;
      ts::Desc_48 desc;
      if (desc.Decode(d.First()).ok()) {
        name = std::move(desc.Name);
        found = true;
      } else {
        log::Print("Desc_48: invalid format");
      }
    }
    if (found) break;
  }
  output_->With([&](stream::OutputWriterSink& sink) { sink.UpdateStreamName(name); });
}

void Demuxer::pesStep(esDemux& es, ts::TS packet) {
  es.pts = 0;
  es.dts = 0;
  if (sc_.Elements.empty()) return;
  const auto payload = packet.Payload();
  if (payload.empty()) return;
  if (output_->UpdateStreamContext()) output_->SyncStreamContext(sc_);
  if (static_cast<std::size_t>(es.elementID) >= sc_.Elements.size()) return;
  stream::Element& el = *sc_.Elements[es.elementID];
  stream::Encoder& enc = *el.Encoder;

  std::span<const std::uint8_t> header;  // the header candidate
  std::span<const std::uint8_t> rest;    // payload of this packet after the candidate
  const bool unit_start = packet.HasPUSI();
  if (unit_start) {
    es.size = 0;
    es.cc = packet.CC();
    header = payload;
  } else {
    if (es.size == 0) {
      enc.Assemble(payload);
      return;
    }
    if (es.size < 0) return;
    if (packet.CC() != ((es.cc + 1) & 0x0F)) {
      es.size = -1;
      return;
    }
    es.cc = packet.CC();
    if (es.size == kHeaderBuffer) {
      es.size = -1;
      return;
    }
    const std::size_t m = std::min<std::size_t>(payload.size(), kHeaderBuffer - es.size);
    std::memcpy(es.buffer.data() + es.size, payload.data(), m);
    es.size += static_cast<int>(m);
    header = std::span<const std::uint8_t>(es.buffer.data(), es.size);
    rest = payload.subspan(m);
  }

  const std::size_t n = header.size();
  if (n <= 8 || n < 9u + header[8]) {
    if (unit_start) {
      const std::size_t k = std::min<std::size_t>(n, kHeaderBuffer);
      std::memcpy(es.buffer.data(), header.data(), k);
      es.size = static_cast<int>(k);
    }
    return;
  }
  const std::size_t header_len = 9u + header[8];
  const ts::PES pes(header.data());
  if (!pes.CheckPrefix() || !pes.IsES() || !pes.HasPTS() || header_len < ts::kPESHeaderWithPTS ||
      (pes.HasDTS() && header_len < ts::kPESHeaderWithDTS)) {
    es.size = -1;
    return;
  }

  // The element still holds the previous header's timestamps.
  es.prevPts = static_cast<std::int64_t>(el.Pts.Value());
  es.prevDts = static_cast<std::int64_t>(el.Dts.Value());
  std::int64_t pts = static_cast<std::int64_t>(pes.PTS().Value());
  std::int64_t dts = pes.HasDTS() ? static_cast<std::int64_t>(pes.DTS().Value()) : pts;
  // The frame the encoder holds ends here; the stage corrects the new header's timestamps.
  const timing::Stage::Outcome unit = timing_.Unit(ctx_, sc_, es.elementID, pts, dts);
  es.pts = pts;
  es.dts = dts;
  if (unit.decoded) es.isKeyFrame = unit.keyFrame;

  enc.Clear();
  enc.Assemble(header.subspan(header_len));
  if (!rest.empty()) enc.Assemble(rest);
  es.size = 0;
}

void Demuxer::PlayBuffer(std::stop_token ctx) {
  if (playBuffer_.IsRunning()) return;
  playBuffer_.Start(std::move(ctx));
  if (playBuffer_.IsRunning()) output_->Counters.PlayBufferStarted(SteadyNs());
}

void Demuxer::StopPlayBuffer() {
  playBuffer_.Stop();
  output_->Counters.PlayBufferStopped(SteadyNs());
}

bool Demuxer::IsPlayBuffer() const {
  return playBuffer_.IsRunning();
}

}  // namespace vexa::transport::mpegts
