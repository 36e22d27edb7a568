// PAT, PMT and SDT: parsing, field access and section planning for the packetizer.

#include <algorithm>
#include <cstring>

#include "mpegts/errors.h"
#include "mpegts/pat.h"
#include "mpegts/pmt.h"
#include "mpegts/sdt.h"

namespace vexa::mpegts {
namespace {

// Every section, CRC included, must fit within this many bytes. Planning and sizing both measure
// against it.
constexpr int kMaxSection = static_cast<int>(kMaxTableSectionSize);
// Bytes of a section before its entries start (the fixed header) plus the CRC.
constexpr int kPatFixed = 12;
// 12-byte PMT header plus CRC. For the first section, sectionSize adds the programme descriptors
// on top of this.
constexpr int kPmtFixed = 16;
constexpr int kSdtFixed = 15;

// Keeps all of the input and zero-fills it up to min. Input longer than min is not cut here, so
// callers that need a fixed size cut it first.
std::vector<std::uint8_t> Padded(std::span<const std::uint8_t> bytes, std::size_t min) {
  std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
  if (v.size() < min) v.resize(min, 0);
  return v;
}

std::uint16_t Be16(std::span<const std::uint8_t> s, std::size_t at) {
  return static_cast<std::uint16_t>((s[at] << 8) | s[at + 1]);
}

void PutBe16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
  v[at] = static_cast<std::uint8_t>(x >> 8);
  v[at + 1] = static_cast<std::uint8_t>(x & 0xFF);
}

// Only the low 5 bits of the first byte take PID bits. The top 3 bits of the byte already there
// are kept.
void PutPID(std::vector<std::uint8_t>& v, std::size_t at, PID pid) {
  v[at] = static_cast<std::uint8_t>((v[at] & 0xE0) | ((pid >> 8) & 0x1F));
  v[at + 1] = static_cast<std::uint8_t>(pid & 0xFF);
}

// Mask 0xC1 keeps the top two bits and the current_next bit, and the version goes into bits 1–5.
// Version 3 on 0xC1 gives 0xC7.
void PutVersion(std::vector<std::uint8_t>& header, std::uint8_t version) {
  header[5] = static_cast<std::uint8_t>((header[5] & 0xC1) | ((version & 0x1F) << 1));
}

// An entry too large for any section cannot be emitted; it is left out of the section plan and
// the packetizer passes over it as an empty entry, so a table holding one still terminates.
template <class Item>
bool Oversized(const Item& item, int capacity) {
  // Capacity is measured against a continuation section, so an entry that could not fit even in an
  // otherwise empty section is the one left out.
  return static_cast<int>(item.Bytes().size()) > capacity;
}

// Size of the section that starts at entry `i` (-1: the first section, whose fixed part is
// `first_fixed`), CRC included; 0 when no entry is left.
template <class Item>
int SectionSize(const std::vector<Item>& items, int i, int first_fixed, int next_fixed) {
  // Greedy packing: entries are added in order until the next one would push the section past
  // kMaxSection. For an SDT with three 40-byte entries, sectionSize(-1) is 15 + 120 = 135.
  const int n = static_cast<int>(items.size());
  const int capacity = kMaxSection - next_fixed;
  // Only continuation starts skip leading oversized entries. The first section (-1) always has a
  // size, at least first_fixed, even with no entries.
  if (i >= 0) {
    while (i < n && Oversized(items[static_cast<std::size_t>(i)], capacity)) ++i;
    if (i >= n) return 0;
  }
  int size = i < 0 ? first_fixed : next_fixed;
  for (int j = std::max(i, 0); j < n; ++j) {
    const Item& item = items[static_cast<std::size_t>(j)];
    if (Oversized(item, capacity)) continue;
    const int len = static_cast<int>(item.Bytes().size());
    // The first entry that does not fit ends this section. The packetizer's next section then
    // starts from it.
    if (size + len > kMaxSection) break;
    size += len;
  }
  return size;
}

template <class Item>
void Plan(std::vector<std::uint8_t>& header, const std::vector<Item>& items, int next_fixed) {
  // Mirrors SectionSize's packing to count sections into last_section_number. The first section's
  // room, kMaxSection − 4 − header size, equals kMaxSection − first_fixed. header[7] is set only
  // here, so sectionHeader copies whatever count the last Finalize left.
  header[6] = 0;
  header[7] = 0;
  const int capacity = kMaxSection - next_fixed;
  int room = kMaxSection - 4 - static_cast<int>(header.size());
  for (const Item& item : items) {
    if (Oversized(item, capacity)) continue;
    const int len = static_cast<int>(item.Bytes().size());
    // Moving to a new section resets room to a full continuation section's capacity before this
    // entry is charged.
    if (room < len) {
      ++header[7];
      room = capacity;
    }
    room -= len;
  }
}

template <class Item>
std::optional<std::span<const std::uint8_t>> SectionItem(const std::vector<Item>& items, int i,
                                                         int next_fixed) {
  // An index past the end returns no value, which marks the end of the entries. An oversized entry
  // returns an empty span instead.
  if (i < 0 || i >= static_cast<int>(items.size())) return std::nullopt;
  const Item& item = items[static_cast<std::size_t>(i)];
  if (Oversized(item, kMaxSection - next_fixed)) return std::span<const std::uint8_t>();
  return item.Bytes();
}

// Copies the fixed header into `scratch` with the running section_number.
void HeaderCopy(std::uint8_t* scratch, std::span<const std::uint8_t> header, std::size_t n, int item) {
  // The number is read before memcpy overwrites scratch[6] with the header's own byte. Calls must
  // come in order, -1 then once per later section: calls for -1, 7 and 15 number the sections 0, 1
  // and 2.
  const std::uint8_t number = item == -1 ? 0 : static_cast<std::uint8_t>(scratch[6] + 1);
  std::memcpy(scratch, header.data(), n);
  scratch[6] = number;
}

}  // namespace

// ---------------------------------------------------------------- PAT

PatItem::PatItem() : header_{0x00, 0x00, 0xE0, 0x00} {}
// Only the first 4 bytes are kept, zero-padded if fewer.
PatItem::PatItem(std::span<const std::uint8_t> bytes)
    : header_(Padded(bytes.first(std::min<std::size_t>(bytes.size(), 4)), 4)) {}
void PatItem::SetPNR(std::uint16_t n) {
  PutBe16(header_, 0, n);
}
void PatItem::SetPID(mpegts::PID pid) {
  PutPID(header_, 2, pid);
}

PAT::PAT() : header_{0x00, 0xB0, 0x00, 0x00, 0x00, 0xC1, 0x00, 0x00} {}
PAT::PAT(std::span<const std::uint8_t> header)
    : header_(Padded(header.first(std::min(header.size(), kHeaderSize)), kHeaderSize)) {}

// The header is taken only from section_number 0, and entries from every section are appended. A
// tail shorter than 4 bytes before the CRC returns the error after the whole entries before it
// were already added.
Status PAT::ParsePatSection(std::span<const std::uint8_t> s) {
  if (s.size() < 12) return ErrPatInvalid();
  if (s[6] == 0) header_.assign(s.begin(), s.begin() + kHeaderSize);
  const std::size_t end = s.size() - 4;
  for (std::size_t off = kHeaderSize; off < end; off += 4) {
    if (off + 4 > end) return ErrPatInvalid();
    Items.emplace_back(s.subspan(off, 4));
  }
  return Ok();
}

void PAT::SetVersion(std::uint8_t v) {
  PutVersion(header_, v);
}
void PAT::SetTSID(std::uint16_t id) {
  PutBe16(header_, 3, id);
}
// Must run after the last change to Items and before packetizing, so that last_section_number
// matches the sections sectionSize lays out.
void PAT::Finalize() {
  Plan(header_, Items, kPatFixed);
}

std::span<const std::uint8_t> PAT::sectionHeader(int item) {
  HeaderCopy(scratch_, header_, kHeaderSize, item);
  return {scratch_, kHeaderSize};
}
std::optional<std::span<const std::uint8_t>> PAT::sectionItem(int item) const {
  // A PAT's first section carries nothing beyond its fixed header.
  if (item == -1) return std::span<const std::uint8_t>();
  return SectionItem(Items, item, kPatFixed);
}
int PAT::sectionSize(int item) const {
  return SectionSize(Items, item, kPatFixed, kPatFixed);
}

// ---------------------------------------------------------------- PMT

PmtItem::PmtItem() : header_{0x00, 0xE0, 0x00, 0xF0, 0x00} {}
// Keeps the whole entry, descriptors included, padded to at least the 5-byte fixed part.
PmtItem::PmtItem(std::span<const std::uint8_t> bytes) : header_(Padded(bytes, 5)) {}
void PmtItem::SetPID(mpegts::PID pid) {
  PutPID(header_, 1, pid);
}

// total is the descriptor bytes already held plus the new ones, and must stay below 1024. With 10
// held and 6 added, total is 16 and bytes 3–4 become F0 10, so the top 4 bits stay set.
Status PmtItem::AppendDescriptors(std::span<const std::uint8_t> d) {
  const std::size_t total = header_.size() - 5 + d.size();
  if (total >= 1024) return Error("failed to append pmt item descriptors: size limit", ErrorKind::kInvalid);
  header_.insert(header_.end(), d.begin(), d.end());
  PutBe16(header_, 3, static_cast<std::uint16_t>(0xF000 | total));
  return Ok();
}

PMT::PMT() : header_{0x02, 0xB0, 0x00, 0x00, 0x00, 0xC1, 0x00, 0x00, 0xE0, 0x00, 0xF0, 0x00} {}
// Not cut to kHeaderSize, because the bytes after the fixed header are the programme descriptors
// that sectionItem(-1) serves.
PMT::PMT(std::span<const std::uint8_t> header) : header_(Padded(header, kHeaderSize)) {}

Status PMT::ParsePmtSection(std::span<const std::uint8_t> s) {
  if (s.size() < 16) return ErrPmtInvalid();
  const std::size_t end = s.size() - 4;
  // program_info_length sits in the low 12 bits of bytes 10–11. It must be below 1024 and end
  // before the CRC, and its descriptors must pass Check.
  const std::size_t l = Be16(s, 10) & 0x0FFF;
  if (l > 0) {
    if (l >= 1024 || kHeaderSize + l > end) return ErrPmtInvalid();
    if (Status st = mpegts::Descriptors(s.subspan(kHeaderSize, l)).Check(); !st)
      return Error::Wrap("pmt", st.error());
  }
  // From section 0 the stored header also takes the programme descriptors, so Header().size() −
  // kHeaderSize is their length.
  if (s[6] == 0) header_.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + l));
  std::size_t off = kHeaderSize + l;
  while (off < end) {
    if (off + 5 > end) return ErrPmtInvalid();
    // Each stream entry is 5 bytes plus an ES_info_length from the low 12 bits of its bytes 3–4.
    // The entry is kept whole with its descriptors.
    const std::size_t d = Be16(s, off + 3) & 0x0FFF;
    if (d > 0) {
      if (d >= 1024 || off + 5 + d > end) return ErrPmtInvalid();
      if (Status st = mpegts::Descriptors(s.subspan(off + 5, d)).Check(); !st)
        return Error::Wrap("pmt", st.error());
    }
    Items.emplace_back(s.subspan(off, 5 + d));
    off += 5 + d;
  }
  return Ok();
}

void PMT::SetVersion(std::uint8_t v) {
  PutVersion(header_, v);
}
void PMT::SetPNR(std::uint16_t n) {
  PutBe16(header_, 3, n);
}
void PMT::SetPCR(mpegts::PID pid) {
  PutPID(header_, 8, pid);
}

Status PMT::AppendDescriptors(std::span<const std::uint8_t> d) {
  const std::size_t total = header_.size() - kHeaderSize + d.size();
  if (total >= 1024) return Error("failed to append pmt descriptors: size limit", ErrorKind::kInvalid);
  header_.insert(header_.end(), d.begin(), d.end());
  PutBe16(header_, 10, static_cast<std::uint16_t>(0xF000 | total));
  return Ok();
}

void PMT::Finalize() {
  Plan(header_, Items, kPmtFixed);
}

std::span<const std::uint8_t> PMT::sectionHeader(int item) {
  HeaderCopy(scratch_, header_, kHeaderSize, item);
  // Continuation sections carry no programme descriptors.
  const std::size_t l = item == -1 ? header_.size() - kHeaderSize : 0;
  scratch_[10] = static_cast<std::uint8_t>(0xF0 | ((l >> 8) & 0x0F));
  scratch_[11] = static_cast<std::uint8_t>(l & 0xFF);
  return {scratch_, kHeaderSize};
}
std::optional<std::span<const std::uint8_t>> PMT::sectionItem(int item) const {
  if (item == -1) return std::span<const std::uint8_t>(header_).subspan(kHeaderSize);
  return SectionItem(Items, item, kPmtFixed);
}
int PMT::sectionSize(int item) const {
  // The first section's fixed part is the whole stored header, descriptors included, plus the
  // 4-byte CRC.
  return SectionSize(Items, item, static_cast<int>(header_.size()) + 4, kPmtFixed);
}

// ---------------------------------------------------------------- SDT

SdtItem::SdtItem() : header_{0x00, 0x00, 0xFC, 0x00, 0x00} {}
// Keeps the whole entry with its descriptors, padded to at least 5 bytes.
SdtItem::SdtItem(std::span<const std::uint8_t> bytes) : header_(Padded(bytes, 5)) {}
void SdtItem::SetServiceID(std::uint16_t id) {
  PutBe16(header_, 0, id);
}
void SdtItem::SetSchedule(bool b) {
  header_[2] = static_cast<std::uint8_t>(b ? header_[2] | 0x02 : header_[2] & ~0x02);
}
void SdtItem::SetPresentFollowing(bool b) {
  header_[2] = static_cast<std::uint8_t>(b ? header_[2] | 0x01 : header_[2] & ~0x01);
}
void SdtItem::SetRunningStatus(std::uint8_t s) {
  // Running status takes the top 3 bits of byte 3, and the free-CA bit and loop-length nibble are
  // kept. s = 4 on 0x00 gives 0x80.
  header_[3] = static_cast<std::uint8_t>((header_[3] & 0x1F) | ((s & 0x07) << 5));
}
void SdtItem::SetScrambled(bool b) {
  header_[3] = static_cast<std::uint8_t>(b ? header_[3] | 0x10 : header_[3] & ~0x10);
}

// The limit is 4095 because the loop length is a 12-bit field. Only the low nibble of byte 3 is
// replaced, so the running status and free-CA bits survive. A total of 300 writes 0x01 there and
// 0x2C in byte 4.
Status SdtItem::AppendDescriptors(std::span<const std::uint8_t> d) {
  const std::size_t total = header_.size() - 5 + d.size();
  if (total > 4095) return Error("failed to append sdt item descriptors: size limit", ErrorKind::kInvalid);
  header_.insert(header_.end(), d.begin(), d.end());
  header_[3] = static_cast<std::uint8_t>((header_[3] & 0xF0) | ((total >> 8) & 0x0F));
  header_[4] = static_cast<std::uint8_t>(total & 0xFF);
  return Ok();
}

SDT::SDT() : header_{0x42, 0xF0, 0x00, 0x00, 0x00, 0xC1, 0x00, 0x00, 0x00, 0x00, 0xFF} {}
SDT::SDT(std::span<const std::uint8_t> header)
    : header_(Padded(header.first(std::min(header.size(), kHeaderSize)), kHeaderSize)) {}

Status SDT::ParseSdtSection(std::span<const std::uint8_t> s) {
  // 15 is the 11-byte header plus the CRC, the smallest section with no services.
  if (s.size() < 15) return ErrSdtInvalid();
  if (s[6] == 0) header_.assign(s.begin(), s.begin() + kHeaderSize);
  const std::size_t end = s.size() - 4;
  std::size_t off = kHeaderSize;
  while (off < end) {
    if (off + 5 > end) return ErrSdtInvalid();
    // descriptors_loop_length comes from the low 12 bits of the entry's bytes 3–4. The entry must
    // end before the CRC, and unlike the PMT no 1024 bound applies.
    const std::size_t d = Be16(s, off + 3) & 0x0FFF;
    if (d > 0) {
      if (off + 5 + d > end) return ErrSdtInvalid();
      if (Status st = mpegts::Descriptors(s.subspan(off + 5, d)).Check(); !st)
        return Error::Wrap("sdt", st.error());
    }
    Items.emplace_back(s.subspan(off, 5 + d));
    off += 5 + d;
  }
  return Ok();
}

void SDT::SetVersion(std::uint8_t v) {
  PutVersion(header_, v);
}
void SDT::SetTSID(std::uint16_t id) {
  PutBe16(header_, 3, id);
}
void SDT::SetONID(std::uint16_t id) {
  PutBe16(header_, 8, id);
}
void SDT::Finalize() {
  Plan(header_, Items, kSdtFixed);
}

std::span<const std::uint8_t> SDT::sectionHeader(int item) {
  HeaderCopy(scratch_, header_, kHeaderSize, item);
  return {scratch_, kHeaderSize};
}
std::optional<std::span<const std::uint8_t>> SDT::sectionItem(int item) const {
  // An SDT's first section carries nothing beyond its fixed header, so first and later sections
  // share kSdtFixed.
  if (item == -1) return std::span<const std::uint8_t>();
  return SectionItem(Items, item, kSdtFixed);
}
int SDT::sectionSize(int item) const {
  return SectionSize(Items, item, kSdtFixed, kSdtFixed);
}

}  // namespace vexa::mpegts
