/*
 * Reassembles PSI sections from the transport packets of one PID, and splits a table back into
 * packets. Assemble reads the pointer field and the continuity counter, then hands bytes to
 * FeedBytes. FeedBytes fills the fixed buffer, first with the 3-byte section start and then up to
 * the size that start announces. Report passes each finished or failed section to the callback: it
 * runs Check on finished ones and resets the buffer. PsiPacketizer::Next asks a PsiSection for
 * section sizes, headers and entries, and keeps a running CRC so the checksum can be written after
 * the last entry.
 */
#include "mpegts/psi.h"

#include <algorithm>
#include <cstring>

#include "mpegts/crc32/crc32.h"
#include "mpegts/errors.h"

namespace vexa::mpegts {

PSI::Feed PSI::FeedBytes(std::span<const std::uint8_t> bytes) {
  // New bytes invalidate the previous success, so Payload() stays empty until the next success
  // report.
  payload_size_ = 0;
  std::size_t pos = 0;
  if (size_ == 0) {
    // The section start (table_id plus the two section_length bytes) may arrive in at most two
    // pieces; needing a third piece fails.
    const bool had_some = skip_ > 0;
    const std::size_t n = std::min<std::size_t>(3 - skip_, bytes.size());
    std::memcpy(buffer_.data() + skip_, bytes.data(), n);
    skip_ += n;
    pos = n;
    if (skip_ < 3) return had_some ? Feed::kFailed : Feed::kNeedMore;
    // section_length plus the 3 bytes before it; e.g. 0x0D gives a 16-byte PAT section.
    size_ = (static_cast<std::size_t>(buffer_[1] & 0x0F) << 8 | buffer_[2]) + 3;
    // A section_length of 4094 or 4095 gives 4097 or 4098 bytes, more than the buffer holds.
    if (size_ > kMaxSectionSize) return Feed::kFailed;
  }
  // Bytes past the section end are not taken, so a second section in the same packet is dropped.
  const std::size_t n = std::min(bytes.size() - pos, size_ - skip_);
  std::memcpy(buffer_.data() + skip_, bytes.data() + pos, n);
  skip_ += n;
  return skip_ == size_ ? Feed::kComplete : Feed::kNeedMore;
}

Status PSI::Check() {
  const std::uint8_t table_id = buffer_[0];
  std::size_t min;
  switch (table_id) {
    case 0x00: min = 12; break;
    case 0x01:
    case 0x02: min = 16; break;
    case 0x42:
    case 0x46: min = 15; break;
    default: return Ok();
  }
  // Minimum sizes by table id are PAT 12 bytes, CAT and PMT 16, and 0x42/0x46 sections 15, all
  // capped at 1024; any other id returns Ok here untouched.
  if (size_ < min || size_ > kMaxTableSectionSize) return ErrPsiInvalidFormat();
  // The CRC runs over everything before the last 4 bytes, and those bytes hold the stored value
  // big-endian.
  const std::uint32_t crc = crc32::Checksum(std::span<const std::uint8_t>(buffer_.data(), size_ - 4));
  const std::uint8_t* tail = buffer_.data() + size_ - 4;
  const std::uint32_t stored = static_cast<std::uint32_t>(tail[0]) << 24 |
                               static_cast<std::uint32_t>(tail[1]) << 16 |
                               static_cast<std::uint32_t>(tail[2]) << 8 | tail[3];
  if (crc != stored) return ErrPsiChecksum();
  CRC = crc;
  TableID = table_id;
  Version = (buffer_[5] >> 1) & 0x1F;
  SectionNumber = buffer_[6];
  LastSectionNumber = buffer_[7];
  if (LastSectionNumber < SectionNumber) return ErrPsiInvalidFormat();
  return Ok();
}

void PSI::Report(const Status& outcome, AssembleFn fn) {
  if (outcome.ok()) {
    const Status checked = Check();
    // Only a checked section becomes visible through Payload(). fn runs before the reset, so the
    // callback is the place to read the section.
    if (checked.ok()) payload_size_ = size_;
    fn(checked);
  } else {
    fn(outcome);
  }
  // Whatever the outcome, the next bytes start a new section.
  skip_ = size_ = 0;
}

void PSI::Assemble(TS packet, AssembleFn fn) {
  const std::span<const std::uint8_t> payload = packet.Payload();
  if (payload.empty()) return;
  const std::uint8_t cc = packet.CC();
  // The counter is compared with that of the last packet whose bytes were accepted; 15 is followed
  // by 0.
  const bool follows = cc == ((cc_ + 1) & 0x0F);
  std::span<const std::uint8_t> bytes = payload;
  if (packet.HasPUSI()) {
    const std::size_t p = payload[0];
    // The pointer field must leave at least one byte of a new section: with a 184-byte payload,
    // 182 is accepted and 183 is not.
    if (p >= payload.size() - 1) {
      Report(ErrPsiPointerField(), fn);
      return;
    }
    // The p bytes after the pointer field may close a section in progress. If they do not complete
    // it, it is reported as an assembly failure, and a counter gap is reported as a discontinuity.
    if (skip_ > 0) {
      if (follows) {
        const Feed f = FeedBytes(payload.subspan(1, p));
        if (f == Feed::kFailed) {
          Report(ErrPsiAssembleFailed(), fn);
        } else if (f == Feed::kComplete) {
          Report(Ok(), fn);
        } else {
          Report(ErrPsiAssembleFailed(), fn);
        }
      } else {
        Report(ErrPsiDiscontinuity(), fn);
      }
    }
    skip_ = size_ = 0;
    bytes = payload.subspan(1 + p);
  } else {
    // Without a unit start, bytes count only as the continuation of a section in progress.
    if (skip_ == 0) return;
    if (!follows) {
      Report(ErrPsiDiscontinuity(), fn);
      return;
    }
  }
  const Feed f = FeedBytes(bytes);
  if (f == Feed::kFailed) {
    Report(ErrPsiAssembleFailed(), fn);
    return;
  }
  // A failed feed returns before this line, so it leaves the stored counter alone.
  cc_ = cc;
  if (f == Feed::kComplete) Report(Ok(), fn);
}

bool PsiPacketizer::Next(MutableTS packet) {
  if (done_) return false;
  std::uint8_t* d = packet.Data();
  std::size_t pos;
  // A finished section, or the first call (both values 0), plans the next section starting at
  // sectionItem_.
  if (sectionFill_ >= sectionSize_) {
    sectionSize_ = inner_->sectionSize(sectionItem_);
    sectionFill_ = 0;
    skip_ = 0;
    if (sectionSize_ <= 0) {
      done_ = true;
      return false;
    }
    packet.SetPUSI();
    packet.SetPayload();
    packet.ClearAF();
    d[4] = 0;
    const std::span<const std::uint8_t> header = inner_->sectionHeader(sectionItem_);
    const std::size_t n = std::min(header.size(), kPacketSize - 5);
    std::memcpy(d + 5, header.data(), n);
    // section_length is patched into the copied header, keeping the upper four bits of byte 6,
    // before the CRC starts over it. E.g. 12 header bytes plus two 5-byte entries plus 4 CRC bytes
    // give 26, so length 23.
    const int length = sectionSize_ - 3;
    d[6] = static_cast<std::uint8_t>((d[6] & 0xF0) | ((length >> 8) & 0x0F));
    d[7] = static_cast<std::uint8_t>(length & 0xFF);
    crc_ = crc32::Update(crc32::kInitial, std::span<const std::uint8_t>(d + 5, n));
    sectionFill_ += static_cast<int>(n);
    pos = 5 + n;
  } else {
    packet.ClearPUSI();
    packet.SetPayload();
    packet.ClearAF();
    pos = 4;
  }
  for (;;) {
    // sectionFill_ counts an entry only once it is complete. So this is true only when the 4 CRC
    // bytes are all that remain.
    if (sectionFill_ + 4 >= sectionSize_) {
      while (skip_ < 4) {
        // A packet that fills up in the middle of the CRC is returned. skip_ keeps the number of
        // CRC bytes written, and the next call, a continuation packet, resumes here.
        if (pos == kPacketSize) return true;
        d[pos++] = static_cast<std::uint8_t>(crc_ >> (24 - 8 * skip_));
        ++skip_;
      }
      sectionFill_ = sectionSize_;
      skip_ = 0;
      // A section that consumed no entry moves the start off -1, so the next plan does not begin
      // at the table start again.
      if (sectionItem_ == -1) sectionItem_ = 0;
      break;
    }
    const auto item = inner_->sectionItem(sectionItem_);
    if (!item) {
      // The plan promised more bytes than the table holds: end the emission rather than
      // produce stuffing forever.
      done_ = true;
      break;
    }
    if (item->empty()) {
      ++sectionItem_;
      continue;
    }
    // The whole entry enters the CRC when its first byte is copied; after that, skip_ is the
    // offset inside the entry.
    if (skip_ == 0) crc_ = crc32::Update(crc_, *item);
    const std::size_t n = std::min(item->size() - static_cast<std::size_t>(skip_), kPacketSize - pos);
    std::memcpy(d + pos, item->data() + skip_, n);
    skip_ += static_cast<int>(n);
    pos += n;
    if (static_cast<std::size_t>(skip_) == item->size()) {
      ++sectionItem_;
      sectionFill_ += static_cast<int>(item->size());
      skip_ = 0;
    }
    if (pos == kPacketSize) return true;
  }
  std::memset(d + pos, 0xFF, kPacketSize - pos);
  return true;
}

}  // namespace vexa::mpegts
