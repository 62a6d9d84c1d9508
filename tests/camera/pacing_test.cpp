// vxSendFrame keeps the sender at its frame rate.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pattern.h"
#include "peer_process.h"
#include "velko_camera.h"

namespace velko::test {
namespace {

class Pacing : public ::testing::Test {
protected:
  // Constructed before the test body and destroyed after it, so the namespace variable is set for
  // the camera's whole life.
  ChannelNamespace names;
};

TEST_F(Pacing, FramesLeaveAtThirtyPerSecondAndACallerPauseRestartsTheCadence) {
  void* camera = vxCreateCamera(64, 48, 30);
  ASSERT_NE(camera, nullptr);
  const auto frame = makeFrame(64, 48, 1);
  std::vector<double> sent;
  for (int i = 0; i < 11; ++i) {
    vxSendFrame(camera, frame.data());
    sent.push_back(now());
  }
  // The first frame starts the schedule; the next ten follow it at 1/30 s steps.
  const double mean = (sent.back() - sent.front()) / 10;
  EXPECT_NEAR(mean, 1.0 / 30, 0.004);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    // The mean alone would let a long gap hide a short one. The floor sits well under the nominal
    // 33.3 ms, so a frame that follows a late wake-up still passes.
    EXPECT_GT(sent[i] - sent[i - 1], 0.020) << "frame " << i << " left too early";
  }

  // One second is about thirty frame periods. A schedule that only stepped on by 1/30 s would
  // still be behind after it and let the second frame out at once.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double before = now();
  vxSendFrame(camera, frame.data());
  EXPECT_LT(secondsSince(before), 0.015) << "a late frame leaves at once";
  const double resumed = now();
  vxSendFrame(camera, frame.data());
  EXPECT_NEAR(secondsSince(resumed), 1.0 / 30, 0.012) << "the cadence starts over from the late frame";
  vxDeleteCamera(camera);
}

TEST_F(Pacing, RateZeroNeverSleeps) {
  void* camera = vxCreateCamera(64, 48, 0);
  ASSERT_NE(camera, nullptr);
  const auto frame = makeFrame(64, 48, 1);
  const double start = now();
  for (int i = 0; i < 100; ++i) {
    vxSendFrame(camera, frame.data());
  }
  // A hundred frames paced at 30 per second would take over three seconds.
  EXPECT_LT(secondsSince(start), 0.1);
  vxDeleteCamera(camera);
}

TEST_F(Pacing, ANullImageIsIgnored) {
  void* camera = vxCreateCamera(64, 48, 30);
  ASSERT_NE(camera, nullptr);
  const double start = now();
  vxSendFrame(camera, nullptr);
  // The second call is the telling one: had the first started the schedule, this one would wait
  // about 33 ms and break the limit.
  vxSendFrame(camera, nullptr);
  EXPECT_LT(secondsSince(start), 0.015);
  vxDeleteCamera(camera);
}

} // namespace
} // namespace velko::test
