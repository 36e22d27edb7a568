#include "channel/segment/segment.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace vexa::channel::segment {
namespace {

std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

std::vector<int64_t> BlockSizes(const Segment& s) {
  std::vector<int64_t> sizes;
  for (const Block* b = s.FirstBlock(); b != nullptr; b = b->next) sizes.push_back(b->size);
  return sizes;
}

// Collects everything; optionally takes at most `max_chunk` bytes per call or fails on the
// call number `fail_on`.
class CollectWriter : public BufferedWriter {
 public:
  IoResult Write(std::span<const uint8_t> data) override {
    ++calls;
    if (fail_on != 0 && calls == fail_on) return {0, Error("disk on fire")};
    size_t n = max_chunk == 0 ? data.size() : std::min(max_chunk, data.size());
    bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    return {static_cast<int64_t>(n), std::nullopt};
  }
  Status Flush() override {
    ++flushes;
    return Ok();
  }
  std::vector<uint8_t> bytes;
  size_t max_chunk = 0;
  int calls = 0;
  int fail_on = 0;
  int flushes = 0;
};

struct ChainCase {
  const char* name;
  std::vector<size_t> writes;
  std::vector<int64_t> blocks;
};

TEST(SegmentTest, WriteBuildsChainOfFullBlocks) {
  const std::vector<ChainCase> cases = {
      {"empty", {0}, {}},
      {"one packet", {188}, {188}},
      {"exactly one block", {385024}, {385024}},
      {"one byte over", {385024, 1}, {385024, 1}},
      {"one byte over in one write", {385025}, {385024, 1}},
      {"three blocks", {385024 * 2 + 5000}, {385024, 385024, 5000}},
      {"empty then data", {0, 10, 0}, {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockPool pool;
    Segment s(pool);
    int64_t total = 0;
    for (size_t n : c.writes) {
      auto data = Pattern(n);
      IoResult r = s.Write(data);
      EXPECT_EQ(r.count, static_cast<int64_t>(n));
      EXPECT_FALSE(r.error.has_value());
      total += static_cast<int64_t>(n);
    }
    EXPECT_EQ(s.Size, total);
    EXPECT_EQ(BlockSizes(s), c.blocks);
    EXPECT_EQ(pool.stats().in_use, c.blocks.size());
  }
}

TEST(SegmentTest, SmallPiecesGiveSameBytesAsOneWrite) {
  auto data = Pattern(385024 * 2 + 777, 7);
  BlockPool pool;
  Segment whole(pool), pieces(pool);
  whole.Write(data);
  for (size_t pos = 0; pos < data.size(); pos += 188) {
    size_t n = std::min<size_t>(188, data.size() - pos);
    pieces.Write(std::span<const uint8_t>(data.data() + pos, n));
  }
  EXPECT_EQ(BlockSizes(whole), BlockSizes(pieces));
  CollectWriter a, b;
  whole.WriteTo(a);
  pieces.WriteTo(b);
  EXPECT_EQ(a.bytes, data);
  EXPECT_EQ(b.bytes, data);
}

TEST(SegmentTest, CopyOutEndsWithEof) {
  for (size_t size : {size_t{0}, size_t{188}, size_t{385024}, size_t{385024 * 3 + 1}}) {
    SCOPED_TRACE(size);
    BlockPool pool;
    Segment s(pool);
    auto data = Pattern(size, 3);
    s.Write(data);
    for (bool buffered : {false, true}) {
      CollectWriter w;
      IoResult r = buffered ? s.WriteBufferTo(w) : s.WriteTo(w);
      EXPECT_EQ(r.count, static_cast<int64_t>(size));
      ASSERT_TRUE(r.error.has_value());
      EXPECT_TRUE(r.error->Is(ErrorKind::kEof));
      EXPECT_EQ(w.bytes, data);
      // One write per block, never per packet.
      EXPECT_EQ(w.calls, static_cast<int>(BlockSizes(s).size()));
      EXPECT_EQ(w.flushes, buffered ? w.calls : 0);
      EXPECT_EQ(s.Readers(), 0u);
    }
  }
}

TEST(SegmentTest, ShortWritesAreContinued) {
  BlockPool pool;
  Segment s(pool);
  auto data = Pattern(385024 + 5000, 9);
  s.Write(data);
  CollectWriter w;
  w.max_chunk = 1000;
  IoResult r = s.WriteTo(w);
  EXPECT_EQ(r.count, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(r.error && r.error->Is(ErrorKind::kEof));
  EXPECT_EQ(w.bytes, data);
}

TEST(SegmentTest, FailingWriterReportsBytesBeforeFailure) {
  struct Case {
    int fail_on;
    int64_t count;
  };
  for (Case c : {Case{1, 0}, Case{2, 385024}, Case{3, 385024 * 2}}) {
    SCOPED_TRACE(c.fail_on);
    BlockPool pool;
    Segment s(pool);
    s.Write(Pattern(385024 * 2 + 10));
    s.Acquire();  // a reference held before must survive the failed copy
    CollectWriter w;
    w.fail_on = c.fail_on;
    IoResult r = s.WriteTo(w);
    EXPECT_EQ(r.count, c.count);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->Text(), "disk on fire");
    EXPECT_EQ(s.Readers(), 1u);
    EXPECT_TRUE(s.Close().ok());
    EXPECT_EQ(s.Readers(), 0u);
  }
}

// The figures move with every take, put and trim, and always add up to every block made.
TEST(BlockPoolTest, StatsFollowTakePutAndTrim) {
  BlockPool pool;
  auto expect = [&](const char* when, size_t in_use, size_t free) {
    PoolStats s = pool.stats();
    EXPECT_EQ(s.in_use, in_use) << when;
    EXPECT_EQ(s.free, free) << when;
    EXPECT_EQ(s.in_use + s.free + s.fresh, s.blocks) << when;
    EXPECT_EQ(s.bytes, uint64_t(s.blocks) * uint64_t(kBlockSize)) << when;
    return s;
  };
  PoolStats empty = expect("new", 0, 0);
  EXPECT_EQ(empty.blocks, 0u);
  Block* a = pool.Take();
  Block* b = pool.Take();
  PoolStats grown = expect("two taken", 2, 0);
  EXPECT_GE(grown.blocks, 2u);
  pool.Put(a);
  PoolStats put = expect("one put back", 1, 1);
  EXPECT_EQ(put.fresh, grown.fresh);
  EXPECT_EQ(pool.Trim(), 1u);
  PoolStats trimmed = expect("trimmed", 1, 0);
  EXPECT_EQ(trimmed.fresh, grown.fresh + 1);
  EXPECT_EQ(trimmed.blocks, grown.blocks);
  pool.Put(b);
  expect("all back", 0, 1);
}

TEST(SegmentTest, ClearReturnsBlocksAndKeepsMetadata) {
  BlockPool pool;
  Segment s(pool);
  EXPECT_TRUE(s.Clear());  // no blocks
  s.Sequence = 42;
  s.Bitrate = 5000000;
  s.Duration = std::chrono::seconds(3);
  s.Write(Pattern(385024 * 2 + 1));
  EXPECT_EQ(pool.stats().in_use, 3u);
  EXPECT_TRUE(s.Clear());
  EXPECT_EQ(s.Size, 0);
  EXPECT_EQ(s.FirstBlock(), nullptr);
  EXPECT_EQ(pool.stats().in_use, 0u);
  EXPECT_EQ(pool.stats().free, 3u);
  EXPECT_EQ(s.Sequence, 42);
  EXPECT_EQ(s.Bitrate, 5000000);
  EXPECT_EQ(s.Duration, std::chrono::seconds(3));
  // Recycled blocks are reused, and only size says what is valid in them.
  Segment t(pool);
  auto data = Pattern(100, 5);
  t.Write(data);
  EXPECT_EQ(pool.stats().free, 2u);
  CollectWriter w;
  t.WriteTo(w);
  EXPECT_EQ(w.bytes, data);
}

TEST(SegmentTest, HandOutKeepsBlocksUntilClosed) {
  BlockPool pool;
  Segment s(pool);
  s.Write(Pattern(1000));
  s.Acquire();
  EXPECT_TRUE(s.Busy());
  EXPECT_FALSE(s.Clear());
  EXPECT_EQ(s.Size, 1000);
  EXPECT_EQ(pool.stats().in_use, 1u);
  EXPECT_TRUE(s.Close().ok());
  EXPECT_FALSE(s.Busy());
  EXPECT_EQ(s.Readers(), 0u);
  EXPECT_TRUE(s.Clear());
  EXPECT_EQ(pool.stats().in_use, 0u);
  // A stray second Close does not wrap the count around.
  EXPECT_TRUE(s.Close().ok());
  EXPECT_EQ(s.Readers(), 0u);
  EXPECT_FALSE(s.Busy());
}

// A writer that stops after its first call until released, so another thread can act while
// a copy-out is in progress.
class GateWriter : public Writer {
 public:
  IoResult Write(std::span<const uint8_t> data) override {
    {
      std::unique_lock lock(mu);
      if (calls++ == 0) {
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      }
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {static_cast<int64_t>(data.size()), std::nullopt};
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  int calls = 0;
  std::vector<uint8_t> bytes;
};

TEST(SegmentTest, ClearDuringCopyOutRefusesAndCopyStaysIntact) {
  BlockPool pool;
  Segment s(pool);
  auto data = Pattern(385024 * 2 + 99, 11);
  s.Write(data);
  GateWriter w;
  IoResult result;
  std::thread reader([&] { result = s.WriteTo(w); });
  w.WaitEntered();
  EXPECT_TRUE(s.Busy());
  EXPECT_FALSE(s.Clear());
  EXPECT_EQ(pool.stats().in_use, 3u);
  w.Release();
  reader.join();
  EXPECT_EQ(result.count, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(result.error && result.error->Is(ErrorKind::kEof));
  EXPECT_EQ(w.bytes, data);
  EXPECT_TRUE(s.Clear());
  EXPECT_EQ(s.Size, 0);
  EXPECT_EQ(pool.stats().in_use, 0u);
}

// The ring drops a segment that a viewer is still receiving: the viewer's hand-out keeps the
// object and its blocks alive, the owner parks it as busy and clears it once the send ended;
// the blocks return to the pool exactly then.
TEST(SegmentTest, SegmentDroppedByRingWhileSendingStaysValid) {
  BlockPool pool;
  auto data = Pattern(385024 + 4321, 13);
  std::mutex ring_lock;
  std::vector<std::shared_ptr<Segment>> ring, busy;
  {
    auto s = std::make_shared<Segment>(pool);
    s->Write(data);
    ring.push_back(s);
  }

  GateWriter w;
  IoResult result;
  std::shared_ptr<Sender> sender;
  {
    std::lock_guard lock(ring_lock);
    ring[0]->Acquire();  // taken under the lock the segment was found under
    sender = ring[0];
  }
  std::thread viewer([&, sender] {
    result = sender->WriteTo(w);
    EXPECT_TRUE(sender->Close().ok());
  });
  w.WaitEntered();
  {
    std::lock_guard lock(ring_lock);
    std::shared_ptr<Segment> oldest = ring.front();
    ring.erase(ring.begin());
    if (!oldest->Clear()) busy.push_back(oldest);
  }
  sender.reset();
  EXPECT_EQ(busy.size(), 1u);
  EXPECT_EQ(pool.stats().in_use, 2u);
  w.Release();
  viewer.join();
  EXPECT_EQ(w.bytes, data);
  EXPECT_TRUE(result.error && result.error->Is(ErrorKind::kEof));
  {
    std::lock_guard lock(ring_lock);
    std::erase_if(busy, [](const std::shared_ptr<Segment>& s) { return s->Clear(); });
  }
  EXPECT_TRUE(busy.empty());
  EXPECT_EQ(pool.stats().in_use, 0u);
  EXPECT_EQ(pool.stats().free, 2u);
}

TEST(SegmentTest, ManyConcurrentReadersSeeSameBytes) {
  BlockPool pool;
  Segment s(pool);
  auto data = Pattern(385024 * 3 + 17, 21);
  s.Write(data);
  std::vector<std::thread> readers;
  std::vector<CollectWriter> writers(4);
  for (auto& w : writers) {
    readers.emplace_back([&s, &w] {
      for (int i = 0; i < 3; ++i) {
        w.bytes.clear();
        s.WriteTo(w);
      }
    });
  }
  for (auto& t : readers) t.join();
  for (const auto& w : writers) EXPECT_EQ(w.bytes, data);
  EXPECT_EQ(s.Readers(), 0u);
  EXPECT_TRUE(s.Clear());
}

TEST(BlockPoolTest, TakeReusesAndTrimFrees) {
  BlockPool pool;
  Block* a = pool.Take();
  EXPECT_EQ(a->size, 0);
  EXPECT_EQ(a->next, nullptr);
  a->size = 100;
  a->next = a;  // garbage that Put must reset
  pool.Put(a);
  EXPECT_EQ(pool.stats().free, 1u);
  Block* b = pool.Take();
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->size, 0);
  EXPECT_EQ(b->next, nullptr);
  pool.Put(b);
  EXPECT_EQ(pool.Trim(), 1u);
  EXPECT_EQ(pool.stats().free, 0u);
  EXPECT_EQ(pool.stats().in_use, 0u);
}

}  // namespace
}  // namespace vexa::channel::segment

namespace vexa::channel::segment {
namespace {

// Blocks live in the pool's memory file: the bytes written through the buffer are the file's
// bytes at the block's offset (what sendfile sends), and a block that was lent to a sendfile
// reader reads as zeros in both views when it is handed out again.
TEST(BlockPoolTest, BlocksAreBackedByTheMemoryFile) {
  BlockPool pool;
  std::vector<Block*> taken;
  for (int i = 0; i < 20; ++i) taken.push_back(pool.Take());  // more than one slab
  for (size_t i = 0; i < taken.size(); ++i) {
    Block* b = taken[i];
    ASSERT_GE(b->fd, 0);
    std::memset(b->buffer.data(), static_cast<int>('A' + i), 1000);
    b->size = 1000;
    std::string in_file(1000, '\0');
    ASSERT_EQ(::pread(b->fd, in_file.data(), in_file.size(), b->offset), 1000);
    EXPECT_EQ(in_file, std::string(1000, static_cast<char>('A' + i))) << i;
  }
  Block* first = taken.front();
  first->lent.store(true);
  pool.Put(first);
  Block* again = pool.Take();
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->size, 0);
  EXPECT_EQ(std::count(again->buffer.begin(), again->buffer.end(), 0), kBlockSize);
  std::string in_file(1000, 'z');
  ASSERT_EQ(::pread(again->fd, in_file.data(), in_file.size(), again->offset), 1000);
  EXPECT_EQ(in_file, std::string(1000, '\0'));
  EXPECT_FALSE(again->lent.load());
  for (Block* b : taken) pool.Put(b);
  EXPECT_EQ(pool.stats().in_use, 0u);
  EXPECT_EQ(pool.stats().punched, 1u);
}

// Periodic trimming gives back only the free blocks nobody took since the previous pass: a block
// in steady reuse keeps its pages and bytes, the ones a past peak left idle read as zeros in the
// memory file afterwards and are handed out again only once the free list is used up.
TEST(BlockPoolTest, TrimIdleGivesBackOnlyBlocksIdleSinceThePreviousPass) {
  BlockPool pool;
  std::vector<Block*> taken;
  for (int i = 0; i < 4; ++i) {
    Block* b = pool.Take();
    ASSERT_GE(b->fd, 0);
    std::memset(b->buffer.data(), 'A' + i, 1000);
    taken.push_back(b);
  }
  for (Block* b : taken) pool.Put(b);  // the free list, bottom to top: A B C D
  auto fileBytes = [](const Block* b) {
    std::string bytes(1000, 'z');
    EXPECT_EQ(::pread(b->fd, bytes.data(), bytes.size(), b->offset), 1000);
    return bytes;
  };
  // Nothing has been watched yet: the first pass only starts the watch.
  EXPECT_EQ(pool.TrimIdle(), 0u);
  EXPECT_EQ(pool.stats().free, 4u);
  // One block goes round and round; the three below it stay idle.
  for (int i = 0; i < 3; ++i) {
    Block* b = pool.Take();
    EXPECT_EQ(b, taken[3]);
    pool.Put(b);
  }
  EXPECT_EQ(pool.TrimIdle(), 3u);
  PoolStats s = pool.stats();
  EXPECT_EQ(s.free, 1u);
  EXPECT_EQ(s.idle_trimmed, 3u);
  EXPECT_EQ(s.in_use + s.free + s.fresh, s.blocks);
  EXPECT_EQ(fileBytes(taken[3]), std::string(1000, 'D'));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fileBytes(taken[i]), std::string(1000, '\0')) << i;
  // The kept block comes first, then blocks with no pages.
  Block* kept = pool.Take();
  EXPECT_EQ(kept, taken[3]);
  Block* next = pool.Take();
  EXPECT_EQ(std::count(next->buffer.begin(), next->buffer.end(), 0), kBlockSize);
  pool.Put(next);
  pool.Put(kept);
  // A pass with the free list drained to empty in between trims nothing.
  EXPECT_EQ(pool.TrimIdle(), 0u);
  // And one after a quiet spell trims what was left.
  EXPECT_EQ(pool.TrimIdle(), 2u);
  EXPECT_EQ(pool.stats().free, 0u);
  EXPECT_EQ(pool.stats().idle_trimmed, 5u);
}

// How a segment was read decides whether its blocks are punched when they come back: only
// pieces handed out with their place in the memory file may end up under a socket. Every other
// block keeps its pages, and its next user finds the old bytes beyond size (nothing reads them).
TEST(BlockPoolTest, OnlyBlocksLentToFileReadersArePunched) {
  struct Case {
    const char* name;
    void (*read)(Segment&);
    uint64_t punched;
  };
  const Case cases[] = {
      {"never read", [](Segment&) {}, 0},
      {"copied out",
       [](Segment& s) {
         CollectWriter w;
         s.WriteTo(w);
         CollectWriter bw;
         s.WriteBufferTo(bw);
       },
       0},
      {"pieces handed out",
       [](Segment& s) {
         std::unique_ptr<BodyReader> r = s.NewReader();
         while (true) {
           Result<Piece> p = r->Next();
           ASSERT_TRUE(p.ok());
           if (p->data.empty()) break;
         }
       },
       2},
      {"first piece only",
       [](Segment& s) {
         std::unique_ptr<BodyReader> r = s.NewReader();
         ASSERT_TRUE(r->Next().ok());
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockPool pool;
    const auto data = Pattern(385024 + 1000, 7);
    const Block* first = nullptr;
    {
      Segment s(pool);
      s.Write(data);
      first = s.FirstBlock();
      ASSERT_NE(first, nullptr);
      ASSERT_GE(first->fd, 0);
      s.Seal();
      c.read(s);
      ASSERT_TRUE(s.Clear());
    }
    PoolStats st = pool.stats();
    EXPECT_EQ(st.returned, 2u);
    EXPECT_EQ(st.punched, c.punched);
    EXPECT_EQ(st.free, 2u);

    // The next segment starts in a recycled block; only its size counts.
    Segment t(pool);
    const auto small = Pattern(500, 8);
    t.Write(small);
    const Block* reused = t.FirstBlock();
    ASSERT_NE(reused, nullptr);
    CollectWriter w;
    t.WriteTo(w);
    EXPECT_EQ(w.bytes, small);
    // Past the new bytes the file holds either zeros (punched) or the old segment's bytes. The
    // block taken is the last one put back: the second of the old chain, punched only when the
    // reader got that far.
    ASSERT_NE(reused, first);
    std::vector<uint8_t> tail(500);
    ASSERT_EQ(::pread(reused->fd, tail.data(), tail.size(), reused->offset + 500), 500);
    if (c.punched == 2) {
      EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), 500);
    } else {
      EXPECT_TRUE(std::equal(tail.begin(), tail.end(), data.begin() + 385024 + 500));
    }
    // A punch is paid once: the recycled block is not lent any more, so putting it back
    // unread punches nothing.
    EXPECT_TRUE(t.Clear());
    EXPECT_EQ(pool.stats().punched, c.punched);
  }
}

// The guarantee the punching exists for: bytes a socket took with sendfile from a block are
// delivered as they were, even when the block is put back and rewritten before the viewer reads
// them. The receiver reads nothing until the block was reused, so the bytes sit in the
// loopback connection's queues, referring to the memory file's pages.
TEST(BlockPoolTest, BytesQueuedBySendfileSurviveReuseOfTheBlock) {
  int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lst, 0);
  int small = 16 * 1024;
  ASSERT_EQ(::setsockopt(lst, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lst, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int tx = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tx, 0);
  ASSERT_EQ(::setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int rx = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(rx, 0);
  ::close(lst);
  ASSERT_EQ(::fcntl(tx, F_SETFL, ::fcntl(tx, F_GETFL) | O_NONBLOCK), 0);

  BlockPool pool;
  const auto data = Pattern(385024, 31);
  auto s = std::make_shared<Segment>(pool);
  s->Write(data);
  const Block* block = s->FirstBlock();

  // As a viewer's connection does: hand-out reference, pieces, sendfile until the socket is full.
  s->Acquire();
  int64_t queued = 0;
  {
    std::unique_ptr<BodyReader> reader = s->NewReader();
    Result<Piece> piece = reader->Next();
    ASSERT_TRUE(piece.ok());
    ASSERT_GE(piece->fd, 0);
    off_t off = piece->offset;
    while (queued < static_cast<int64_t>(piece->data.size())) {
      ssize_t n = ::sendfile(tx, piece->fd, &off, piece->data.size() - static_cast<size_t>(queued));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      queued += n;
    }
  }
  ASSERT_GT(queued, 0);
  ASSERT_LT(queued, static_cast<int64_t>(data.size()))
      << "the socket took the whole block; the queue is not small";
  EXPECT_TRUE(s->Close().ok());
  ASSERT_TRUE(s->Clear());
  EXPECT_EQ(pool.stats().punched, 1u);

  // The next segment gets the same block and fills it with other bytes.
  Segment next(pool);
  next.Write(Pattern(385024, 32));
  ASSERT_EQ(next.FirstBlock(), block);

  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(64 * 1024);
  while (static_cast<int64_t>(got.size()) < queued) {
    ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  ASSERT_EQ(static_cast<int64_t>(got.size()), queued);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()))
      << "the viewer received bytes of the block's next user";
  ::close(tx);
  ::close(rx);
}

}  // namespace
}  // namespace vexa::channel::segment
