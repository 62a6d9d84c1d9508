// The filter's receiving loop: live frames, the dimmed still picture after the sender goes, and
// reattachment to a new sender of the same size.
#include <string>

#include <gtest/gtest.h>

#include "pattern.h"
#include "peer_process.h"
#include "source_feed.h"

namespace velko::test {
namespace {

// One sender format and the values expected from it. Times per frame are in 100 ns units
// (10,000,000 / 30 = 333,333), the bit rate is image bytes times 8 times the rate, and
// frameDuration is in whole milliseconds.
struct FormatCase {
  int width;
  int height;
  float fps;
  std::uint32_t imageSize;
  std::int64_t averageTimePerFrame;
  std::uint32_t bitRate;
  int frameDuration;
};

class Format : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Format, FollowsTheSendersSizeAndRate) {
  const auto c = GetParam();
  const VideoFormat format{c.width, c.height, c.fps};
  EXPECT_EQ(format.imageSize(), c.imageSize);
  EXPECT_EQ(format.averageTimePerFrame(), c.averageTimePerFrame);
  EXPECT_EQ(format.bitRate(), c.bitRate);
  EXPECT_EQ(frameDurationFor(c.fps), c.frameDuration);
}

// The cases cover the plain values and the edges. Rate 0 gives the same results as 60. At
// 1920x1080 and 60 the product would be 6,220,800 * 8 * 60 = 2,985,984,000, but the expected bit
// rate stops at 2^31. The duration rounds to nearest (16.67 becomes 17) and stays within 1 to 1000
// ms: 2000 per second would be 0.5 ms, and 0.5 per second would be 2000 ms.
INSTANTIATE_TEST_SUITE_P(Cases, Format,
                         ::testing::Values(FormatCase{1280, 720, 30, 2'764'800, 333'333, 663'552'000, 33},
                                           FormatCase{1280, 720, 0, 2'764'800, 166'667, 1'327'104'000, 17},
                                           FormatCase{1280, 720, 60, 2'764'800, 166'667, 1'327'104'000, 17},
                                           FormatCase{1920, 1080, 60, 6'220'800, 166'667, 2'147'483'648u, 17},
                                           FormatCase{64, 48, 2000, 9216, 5000, 147'456'000, 1},
                                           FormatCase{64, 48, 0.5f, 9216, 20'000'000, 36'864, 1000}),
                         [](const auto& info) {
                           const auto& c = info.param;
                           // GoogleTest names take no dot, so the rate is written in tenths: 0.5
                           // becomes "5tenths".
                           return std::to_string(c.width) + "x" + std::to_string(c.height) + "at" +
                                  std::to_string(static_cast<int>(c.fps * 10)) + "tenths";
                         });

class Feed : public ::testing::Test {
protected:
  ChannelNamespace names;
  PeerProcess peer() { return PeerProcess({VELKO_PEER}); }

  struct Sample {
    std::vector<std::uint8_t> data;
    std::int64_t start = -1;
    std::int64_t stop = -1;
    double seconds = 0;
  };
  // Asks the feed for one sample and times the call. The buffer starts as 0x5A and the times as
  // -1, so anything the feed leaves unwritten shows up in the comparisons.
  static Sample fill(StreamFeed& feed, std::size_t size) {
    Sample s;
    s.data.assign(size, 0x5A);
    const double t = now();
    feed.fill(s.data.data(), s.data.size(), s.start, s.stop);
    s.seconds = secondsSince(t);
    return s;
  }
};

TEST_F(Feed, AFilterMadeWithoutASenderIsNotValidAndSendsBlackTenTimesASecond) {
  FilterChannel channel;
  EXPECT_FALSE(channel.isValid());
  StreamFeed feed(channel);
  auto sample = fill(feed, 4096);
  EXPECT_EQ(sample.data, std::vector<std::uint8_t>(4096, 0));
  // The wait belongs to the behaviour under test: without it a feed with no sender would spin and
  // flood its consumer with black samples.
  EXPECT_GT(sample.seconds, 0.08);
  EXPECT_EQ(sample.start, 0);
  EXPECT_EQ(sample.stop, 100'000) << "10 ms until streaming starts";

  // A sender that appears later is not adopted: this filter's format was fixed empty.
  auto sender = peer();
  ASSERT_EQ(sender.ask("create 64 48 30"), "ok");
  ASSERT_EQ(sender.ask("send 1"), "sent");
  sample = fill(feed, 4096);
  EXPECT_EQ(sample.data, std::vector<std::uint8_t>(4096, 0));
}

TEST_F(Feed, LiveFramesArriveFlippedThenDimOnLossAndResumeWithASenderOfTheSameSize) {
  auto sender = peer();
  ASSERT_EQ(sender.ask("create 64 48 30"), "ok");
  ASSERT_EQ(sender.ask("send 1"), "sent");
  // Built only after the sender has created its channel, because the format is settled here; the
  // test above shows that a later sender is not picked up.
  FilterChannel channel;
  ASSERT_TRUE(channel.isValid());
  EXPECT_EQ(channel.format().width, 64);
  EXPECT_EQ(channel.format().height, 48);
  EXPECT_EQ(channel.format().frameRate, 30.0f);
  StreamFeed feed(channel);
  feed.onThreadCreate();
  EXPECT_EQ(feed.frameDuration(), 33);
  const std::size_t size = VideoFormat{64, 48, 30}.imageSize();

  auto sample = fill(feed, size);
  EXPECT_EQ(sample.data, makeBottomUp(64, 48, 1));
  EXPECT_EQ(sample.start, 0);
  // 33 ms in 100 ns units. Each sample starts where the one before it stopped, so the next runs
  // from 330,000 to 660,000.
  EXPECT_EQ(sample.stop, 330'000);

  ASSERT_EQ(sender.ask("send 2"), "sent");
  sample = fill(feed, size);
  EXPECT_EQ(sample.data, makeBottomUp(64, 48, 2));
  EXPECT_EQ(sample.start, 330'000);
  EXPECT_EQ(sample.stop, 660'000);

  // An idle live sender: the same picture again after half a second.
  sample = fill(feed, size);
  EXPECT_EQ(sample.data, makeBottomUp(64, 48, 2));
  // The lower bound shows that the feed really waited for a new frame before repeating the old
  // one.
  EXPECT_GT(sample.seconds, 0.45);

  ASSERT_EQ(sender.ask("delete"), "deleted");
  sample = fill(feed, size);
  EXPECT_EQ(sample.data, makeBottomUp(64, 48, 2, 2)) << "the last picture at a quarter brightness";
  // An orderly delete is noticed sooner than the half second spent on an idle sender, hence a
  // limit below that wait.
  EXPECT_LT(sample.seconds, 0.3);
  for (int i = 0; i < 3; ++i) {
    sample = fill(feed, size);
    EXPECT_EQ(sample.data, makeBottomUp(64, 48, 2, 2));
    // Dimmed samples are paced too; the lower bound catches a feed that returns at once while no
    // sender is there.
    EXPECT_GT(sample.seconds, 0.08);
    EXPECT_LT(sample.seconds, 0.5);
  }

  // The filter released the channel, so a new sender can start; one of another size is ignored.
  auto other = peer();
  ASSERT_EQ(other.ask("create 32 32 30"), "ok");
  ASSERT_EQ(other.ask("send 7"), "sent");
  // A 32x32 image has 3,072 bytes, while this filter's samples stay at 9,216, so the picture must
  // not change.
  sample = fill(feed, size);
  EXPECT_EQ(sample.data, makeBottomUp(64, 48, 2, 2));
  ASSERT_EQ(other.ask("delete"), "deleted");
  other.kill();

  auto same = peer();
  ASSERT_EQ(same.ask("create 64 48 30"), "ok");
  ASSERT_EQ(same.ask("send 9"), "sent");
  // The first sample after the new sender's frame must already be bright: finding the sender,
  // attaching and copying all happen within this one call.
  sample = fill(feed, size);
  EXPECT_EQ(sample.data, makeBottomUp(64, 48, 9));
}

TEST_F(Feed, AKilledSenderFreezesThePictureWithinAboutHalfASecond) {
  auto sender = peer();
  ASSERT_EQ(sender.ask("create 64 48 0"), "ok");
  ASSERT_EQ(sender.ask("send 4"), "sent");
  FilterChannel channel;
  ASSERT_TRUE(channel.isValid());
  StreamFeed feed(channel);
  feed.onThreadCreate();
  EXPECT_EQ(feed.frameDuration(), 17) << "rate 0 counts as 60";
  const std::size_t size = VideoFormat{64, 48, 0}.imageSize();
  EXPECT_EQ(fill(feed, size).data, makeBottomUp(64, 48, 4));
  // Unlike the delete command, a kill lets the sender run no farewell code, so the feed can only
  // conclude from its silence that it has gone.
  sender.kill();
  const double killed = now();
  Sample sample;
  // Samples may still be bright for a while, so the loop takes them until the first dim one. Five
  // seconds only ends a failing run; the limit being tested is the three seconds below.
  while (secondsSince(killed) < 5) {
    sample = fill(feed, size);
    if (sample.data == makeBottomUp(64, 48, 4, 2)) {
      break;
    }
  }
  EXPECT_EQ(sample.data, makeBottomUp(64, 48, 4, 2));
  EXPECT_LT(secondsSince(killed), 3.0);
}

TEST_F(Feed, AKilledSendersChannelKeptOpenByAnotherApplicationStaysDimmed) {
  auto sender = peer();
  ASSERT_EQ(sender.ask("create 64 48 30"), "ok");
  ASSERT_EQ(sender.ask("send 4"), "sent");
  // Another application's filter keeps the channel open without streaming.
  auto other = peer();
  // Must come before the kill: this second holder is what keeps the channel in existence once its
  // sender is dead.
  ASSERT_EQ(other.ask("open"), "valid 64 48");
  FilterChannel channel;
  ASSERT_TRUE(channel.isValid());
  StreamFeed feed(channel);
  feed.onThreadCreate();
  const std::size_t size = VideoFormat{64, 48, 30}.imageSize();
  EXPECT_EQ(fill(feed, size).data, makeBottomUp(64, 48, 4));
  sender.kill();

  const auto dimmed = makeBottomUp(64, 48, 4, 2);
  const double killed = now();
  while (secondsSince(killed) < 5 && fill(feed, size).data != dimmed) {
  }
  // Stops here if the picture never dimmed, since the count below would then say nothing about a
  // feed turning bright again.
  ASSERT_LT(secondsSince(killed), 5.0);
  // The dead channel is still there; its sender never beats again, so the picture stays dim.
  int bright = 0;
  int samples = 0;
  const double dimmedAt = now();
  // The window spans several of the half-second waits, long enough to catch a feed that reattaches
  // to the dead channel and shows its last frame at full brightness. The sample count guards
  // against passing because hardly any samples came.
  while (secondsSince(dimmedAt) < 2.5) {
    auto sample = fill(feed, size);
    ++samples;
    if (sample.data != dimmed) {
      ++bright;
    }
  }
  EXPECT_EQ(bright, 0) << "of " << samples << " samples";
  EXPECT_GT(samples, 5);
}

TEST_F(Feed, SamplesLargerThanTheImageKeepTheirTailBlack) {
  auto sender = peer();
  ASSERT_EQ(sender.ask("create 64 48 30"), "ok");
  ASSERT_EQ(sender.ask("send 3"), "sent");
  FilterChannel channel;
  StreamFeed feed(channel);
  // The sample is 100 bytes longer than the image. Those bytes arrive as 0x5A, so they are black
  // only if the feed clears them itself.
  auto sample = fill(feed, 9216 + 100);
  EXPECT_EQ(std::vector<std::uint8_t>(sample.data.begin(), sample.data.begin() + 9216),
            makeBottomUp(64, 48, 3));
  EXPECT_EQ(std::vector<std::uint8_t>(sample.data.begin() + 9216, sample.data.end()),
            std::vector<std::uint8_t>(100, 0));
}

struct NotifyCase {
  long proportion;
  std::int64_t lateness;
  int duration;
  std::int64_t streamTime;
};

class Notify : public ::testing::TestWithParam<NotifyCase> {
protected:
  // Keeps every sender out of reach, which the expected values rely on: they all start from the 10
  // ms of a filter without one.
  ChannelNamespace names;
};

TEST_P(Notify, ScalesTheFrameDurationAndSkipsLateness) {
  const auto c = GetParam();
  FilterChannel channel; // no sender: the duration starts at 10 ms
  StreamFeed feed(channel);
  feed.notify(c.proportion, c.lateness);
  EXPECT_EQ(feed.frameDuration(), c.duration);
  EXPECT_EQ(feed.streamTime(), c.streamTime);
}

// The proportion counts in thousandths, and the duration is divided by it: 10 * 1000 / 500 = 20
// ms, and 2000 gives 5 ms. 100000 would give 0.1 ms and is raised to 1; zero and negative
// proportions give the upper limit of 1000. Positive lateness moves the stream time forward,
// negative lateness leaves it at 0.
INSTANTIATE_TEST_SUITE_P(Cases, Notify,
                         ::testing::Values(NotifyCase{500, 0, 20, 0}, NotifyCase{2000, 0, 5, 0},
                                           NotifyCase{1000, 12345, 10, 12345}, NotifyCase{1000, -500, 10, 0},
                                           NotifyCase{0, 0, 1000, 0}, NotifyCase{-7, 0, 1000, 0},
                                           NotifyCase{100000, 0, 1, 0}),
                         [](const auto& info) {
                           const auto& c = info.param;
                           // A minus sign is not allowed in a test name either, so it is spelled
                           // out, which also keeps the names of 7 and -7 apart.
                           return "proportion" + std::string(c.proportion < 0 ? "Minus" : "") +
                                  std::to_string(c.proportion < 0 ? -c.proportion : c.proportion) +
                                  "lateness" + std::string(c.lateness < 0 ? "Minus" : "") +
                                  std::to_string(c.lateness < 0 ? -c.lateness : c.lateness);
                         });

TEST_F(Feed, StreamingStartResetsTheClockAndUndoesNotify) {
  auto sender = peer();
  ASSERT_EQ(sender.ask("create 64 48 60"), "ok");
  FilterChannel channel;
  StreamFeed feed(channel);
  feed.onThreadCreate();
  EXPECT_EQ(feed.frameDuration(), 17);
  feed.notify(500, 1000);
  // 17 * 1000 / 500 = 34, and the lateness of 1000 goes straight into the stream time.
  EXPECT_EQ(feed.frameDuration(), 34);
  EXPECT_EQ(feed.streamTime(), 1000);
  // A second start must take the duration from the sender's rate again; keeping the scaled value
  // would carry one run's slowdown into the next.
  feed.onThreadCreate();
  EXPECT_EQ(feed.frameDuration(), 17);
  EXPECT_EQ(feed.streamTime(), 0);
}

} // namespace
} // namespace velko::test
