// What a page is sent of a mirrored buffer: the whole frame the first time, afterwards the header and only
// the pieces that changed since the frame it holds, so that applying each message as the runtime does always
// leaves the page with exactly the host's newest frame.
#include "shell/mirrored_buffer.h"

#include "json.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace vp {
namespace {

// The unit in which changes are found and sent. The tests count in it, so their expected ranges
// follow if its value changes.
constexpr std::size_t PIECE = FrameDeliveries::PIECE;

struct Message {
  Json ranges;
  std::string bytes; // inflated when the group came compressed
  bool deflated = false;
  std::size_t size = 0; // of the message as sent
};

// Inflates a raw deflate stream; the negative window size tells zlib to expect no header or
// checksum. Output is gathered in 64 KiB chunks until the stream ends. Truncated input stops the
// loop with another code, and the expectation after it fails.
std::string inflateRaw(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  char chunk[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

Message parse(const std::string& m) {
  // The length is put together byte by byte, lowest first: 2c 01 00 00 gives 0x12c, or 300. The
  // cast to unsigned char keeps a byte above 0x7f from being extended with its sign.
  std::uint32_t head = 0;
  for (int i = 0; i < 4; ++i)
    head |= static_cast<std::uint32_t>(static_cast<unsigned char>(m[i])) << (8 * i);
  Json h = Json::parse(m.substr(4, head));
  bool deflated = h.value("deflate", false);
  std::string body = m.substr(4 + head);
  // The size is that of the message as sent, head included and before inflating, so that a test
  // can measure what really travelled.
  return {h["ranges"], deflated ? inflateRaw(body) : body, deflated, m.size()};
}

// A page's copy of the buffer, fed as the runtime feeds it.
struct Page {
  explicit Page(std::size_t size) : memory(size, '\0') {}
  std::string memory;
  FrameDeliveries deliveries;
  std::vector<Message> received;

  // Offers the newest frame and, when one is sent, applies and acknowledges it.
  bool take(MirroredBuffer& buffer) {
    // The callback runs inside offer or not at all, so this flag is settled when offer returns,
    // and false means the page had nothing to receive.
    bool sent = false;
    deliveries.offer(buffer, [&](std::shared_ptr<const std::string> group) {
      sent = true;
      Message m = parse(*group);
      // The bytes of all ranges come one after another with no gaps, so this position moves on by
      // each range's length. It must finish exactly at the end, with nothing missing or left over.
      std::size_t at = 0;
      for (const auto& r : m.ranges) {
        auto offset = r[0].get<std::size_t>(), length = r[1].get<std::size_t>();
        memory.replace(offset, length, m.bytes.substr(at, length));
        at += length;
      }
      EXPECT_EQ(at, m.bytes.size());
      received.push_back(std::move(m));
    });
    // Only a frame that was sent is acknowledged. That lets the next one go out and makes this
    // frame the one later changes are measured against.
    if (sent)
      deliveries.acknowledged(buffer.id());
    return sent;
  }
};

// A buffer laid out as the screen's: 64 header bytes, then the frame.
constexpr std::size_t HEADER = 64;
// Eleven pieces, numbered 0 to 10, with only 1000 bytes in the last. The random test keeps its
// offsets below 1000 so that they fit in any piece.
constexpr std::size_t FRAME = 10 * PIECE + 1000; // the last piece is a short one

struct Host {
  // The weak pointer is empty, so no channel is involved: frames reach a page only when a test
  // calls offer or take.
  MirroredBuffer buffer{std::weak_ptr<Channel>(), 1, HEADER + FRAME, BufferFlow::ToPage};
  std::uint32_t sequence = 0;
  void publish() {
    // The sequence goes into the first four header bytes, so each frame differs from the last even
    // when its picture is the same.
    ++sequence;
    std::memcpy(buffer.data(), &sequence, 4);
    buffer.publishFrame({HEADER, FRAME}, {0, 16});
  }
  void touch(std::size_t piece, char value, std::size_t within = 0) {
    // For example, piece 10 and byte 999 give HEADER + 10 * PIECE + 999, the last byte of the
    // buffer.
    buffer.data()[HEADER + piece * PIECE + within] = static_cast<std::uint8_t>(value);
  }
  std::string memory() const {
    auto& b = const_cast<MirroredBuffer&>(buffer);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
};

Json range(std::size_t offset, std::size_t length) {
  return Json::array({offset, length});
}

TEST(MirroredBufferChanges, AfterTheFirstWholeFrameOnlyChangedPiecesAndTheHeaderTravel) {
  Host host;
  Page page(host.buffer.size());
  host.touch(3, 'a');
  host.publish();
  ASSERT_TRUE(page.take(host.buffer));
  EXPECT_EQ(page.received.back().ranges, Json::array({range(HEADER, FRAME), range(0, 16)}));

  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, std::size_t>> touches; // piece, byte within it
    Json ranges;
  };
  const std::vector<Case> cases = {
      {"nothing changed: the header alone", {}, Json::array({range(0, 16)})},
      {"one byte in piece 2", {{2, 100}}, Json::array({range(HEADER + 2 * PIECE, PIECE), range(0, 16)})},
      {"neighbours merge into one run",
       {{4, 0}, {5, PIECE - 1}},
       Json::array({range(HEADER + 4 * PIECE, 2 * PIECE), range(0, 16)})},
      {"apart they stay apart",
       {{0, 7}, {7, 7}},
       Json::array({range(HEADER, PIECE), range(HEADER + 7 * PIECE, PIECE), range(0, 16)})},
      {"the short last piece", {{10, 999}}, Json::array({range(HEADER + 10 * PIECE, 1000), range(0, 16)})},
  };
  // Carried on across the cases, so each touch writes a value its byte did not hold and really is
  // a change.
  char value = 'b';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto [piece, within] : c.touches)
      host.touch(piece, value++, within);
    host.publish();
    ASSERT_TRUE(page.take(host.buffer));
    EXPECT_EQ(page.received.back().ranges, c.ranges);
    // Compares the whole buffer and not only the ranges sent, so a change that was missed would
    // show as well.
    EXPECT_EQ(page.memory, host.memory());
  }
}

TEST(MirroredBufferChanges, APageThatSkippedFramesGetsEverythingChangedSinceItsOwn) {
  Host host;
  Page page(host.buffer.size());
  host.publish();
  ASSERT_TRUE(page.take(host.buffer));
  host.touch(1, 'x');
  host.publish();
  host.touch(6, 'y');
  host.publish();
  host.touch(1, 'z'); // changed twice: sent once, with the newest bytes
  host.publish();
  ASSERT_TRUE(page.take(host.buffer));
  // The changes of three frames are joined, piece 1 from the first and last and piece 6 from the
  // second, and listed by offset rather than by when they happened.
  EXPECT_EQ(page.received.back().ranges,
            Json::array({range(HEADER + PIECE, PIECE), range(HEADER + 6 * PIECE, PIECE), range(0, 16)}));
  EXPECT_EQ(page.memory, host.memory());
  EXPECT_FALSE(page.take(host.buffer)); // it has the newest
}

TEST(MirroredBufferChanges, WholeFramesWhenMostChangedOrThePageIsNew) {
  Host host;
  Page first(host.buffer.size());
  host.publish();
  ASSERT_TRUE(first.take(host.buffer));

  // More than half the frame changed: the group made at publishing goes as it is.
  for (std::size_t p = 0; p < 6; ++p)
    host.touch(p, 'm');
  host.publish();
  // Offered by hand because take would keep only the parsed copy. Comparing the pointers shows
  // that the very group made at publishing was sent, with no other built for this page.
  std::shared_ptr<const std::string> sent;
  first.deliveries.offer(host.buffer, [&](std::shared_ptr<const std::string> g) { sent = std::move(g); });
  EXPECT_EQ(sent, host.buffer.newest().message);
  first.deliveries.acknowledged(host.buffer.id());

  // A page that joins later holds nothing yet.
  Page later(host.buffer.size());
  ASSERT_TRUE(later.take(host.buffer));
  EXPECT_EQ(later.received.back().ranges, Json::array({range(HEADER, FRAME), range(0, 16)}));
  EXPECT_EQ(later.memory, host.memory());
}

TEST(MirroredBufferChanges, FramesTakingTurnsBetweenTwoSlotsAreComparedWithWhatThePageHoldsThere) {
  // As the screen capture writes: two frame slots after the header, the header naming the newest.
  constexpr std::size_t SLOT = 4 * PIECE;
  MirroredBuffer buffer{std::weak_ptr<Channel>(), 2, HEADER + 2 * SLOT, BufferFlow::ToPage};
  Page page(buffer.size());
  auto publish = [&](int n, char mark) {
    // Even frames go to the first slot and odd ones to the second, so frame 3 overwrites what
    // frame 1 left there.
    std::size_t slot = HEADER + (n % 2) * SLOT;
    std::memset(buffer.data() + slot, 'g', SLOT);                          // the same picture...
    buffer.data()[slot + 3 * PIECE + 5] = static_cast<std::uint8_t>(mark); // ...but for a ticking corner
    buffer.data()[0] = static_cast<std::uint8_t>(n % 2);
    buffer.publishFrame({slot, SLOT}, {0, 4});
  };
  publish(0, 'a');
  ASSERT_TRUE(page.take(buffer));
  publish(1, 'b');
  ASSERT_TRUE(page.take(buffer));
  // The picture equals the one in the first slot, but the page holds nothing in this slot yet, so
  // the slot is sent whole.
  EXPECT_EQ(page.received.back().ranges, Json::array({range(HEADER + SLOT, SLOT), range(0, 4)}));
  // By now the page holds both slots. Each frame is compared with the one two before it, in the
  // same slot, and only piece 3 with the changing mark differs.
  for (int n = 2; n < 6; ++n) {
    publish(n, static_cast<char>('a' + n));
    ASSERT_TRUE(page.take(buffer));
    std::size_t slot = HEADER + (n % 2) * SLOT;
    EXPECT_EQ(page.received.back().ranges, Json::array({range(slot + 3 * PIECE, PIECE), range(0, 4)}));
    EXPECT_EQ(page.memory.substr(slot, SLOT),
              std::string(reinterpret_cast<char*>(buffer.data()) + slot, SLOT));
    EXPECT_EQ(page.memory[0], buffer.data()[0]);
  }
}

TEST(MirroredBufferChanges, RandomChangesAndSkipsAlwaysLeaveThePageWithTheNewestFrame) {
  Host host;
  Page eager(host.buffer.size());
  Page slow(host.buffer.size());
  // A fixed seed, so that a failing round can be run again.
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    // 0 to 3 touches a round, so frames with an unchanged picture are covered too.
    int touches = static_cast<int>(random() % 4);
    for (int t = 0; t < touches; ++t)
      host.touch(random() % 11, static_cast<char>(random()), random() % 1000);
    host.publish();
    eager.take(host.buffer);
    ASSERT_EQ(eager.memory, host.memory()) << "round " << round;
    // Takes about one frame in five, so its deltas usually span several frames, while the eager
    // page gets each one.
    if (random() % 5 == 0) {
      slow.take(host.buffer);
      ASSERT_EQ(slow.memory, host.memory()) << "round " << round;
    }
  }
}

TEST(MirroredBufferChanges, ManyChangedBytesTravelCompressedWhenTheyShrink) {
  constexpr std::size_t SIZE = 64 + (1 << 20);
  MirroredBuffer buffer{std::weak_ptr<Channel>(), 3, SIZE, BufferFlow::ToPage};
  Page page(SIZE);
  std::mt19937 random(11);
  struct Case {
    const char* what;
    std::function<void(std::uint8_t*)> paint; // the frame's bytes
    bool deflated;
  };
  // The order matters, since each case paints over the frame the page already holds. The flat half
  // follows the noise: were the unchanged noise sent along with it, the message could not stay
  // below 64 KiB.
  const std::vector<Case> cases = {
      {"a flat first frame", [](std::uint8_t* f) { std::memset(f, 16, 1 << 20); }, true},
      {"a flash: the whole frame white", [](std::uint8_t* f) { std::memset(f, 235, 1 << 20); }, true},
      {"noise does not shrink and goes as it is",
       [&](std::uint8_t* f) {
         for (std::size_t i = 0; i < (1 << 20); ++i)
           f[i] = static_cast<std::uint8_t>(random());
       },
       false},
      {"a flat half: only what changed, compressed",
       [](std::uint8_t* f) { std::memset(f + (1 << 19), 80, 1 << 19); }, true},
      {"a small change stays a plain delta", [](std::uint8_t* f) { f[5] = 1; }, false},
  };
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.paint(buffer.data() + 64);
    // The header changes with each case, so its range is due even if the picture did not change.
    buffer.data()[0] = ++n;
    buffer.publishFrame({64, 1 << 20}, {0, 4});
    ASSERT_TRUE(page.take(buffer));
    EXPECT_EQ(page.received.back().deflated, c.deflated);
    if (c.deflated)
      EXPECT_LT(page.received.back().size, 64 * 1024u);
    EXPECT_EQ(page.memory, std::string(reinterpret_cast<char*>(buffer.data()), SIZE));
  }
}

} // namespace
} // namespace vp
