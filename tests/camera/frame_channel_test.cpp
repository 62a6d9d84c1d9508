// The frame channel between a sender and receivers in other processes.
#include <cctype>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "camera_sender.h"
#include "frame_buffer.h"
#include "pattern.h"
#include "peer_process.h"
#include "velko_camera.h"

namespace velko::test {
namespace {

// These tests hold one end of the channel in this process, through the vx functions or
// FrameBuffer, and usually drive the other end in a peer process by text commands whose replies
// they compare. Killing a peer shows what an end leaves behind when it gets no chance to clean up.
// Some tests go beneath both ends and map the section itself, to check the header bytes or to
// forge them.
class FrameChannel : public ::testing::Test {
protected:
  ChannelNamespace names;
  PeerProcess peer() { return PeerProcess({VELKO_PEER}); }
};

// Copying the bytes reads a header field without alignment or aliasing trouble; T has to be
// trivially copyable, and the offset counts bytes.
template <typename T> T at(const std::uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

TEST_F(FrameChannel, SectionFor1280x720HasTheHeaderLayoutAndTheImageAfterIt) {
  void* camera = vxCreateCamera(1280, 720, 30);
  ASSERT_NE(camera, nullptr);
  // 1280 × 720 × 3 = 2,764,800 bytes of image plus the 24-byte header.
  EXPECT_EQ(static_cast<CameraSender*>(camera)->frameBuffer.size(), 2'764'824u);

  auto mutex = os::openNamedMutex(MUTEX_NAME);
  auto raw = os::openSection(mutex, SECTION_NAME);
  ASSERT_TRUE(raw);
  // At least, not exactly: the mapped region may be larger than the size asked for.
  EXPECT_GE(raw->regionSize(), 2'764'824u);
  const std::uint8_t* h = raw->data();
  // The header holds the image's offset at 0, width at 4, height at 6, rate at 8, the sender's
  // active flag at 12 and the frame count at 16. Both ends rely on these exact offsets and widths.
  EXPECT_EQ(at<std::uint32_t>(h, 0), 24u);
  EXPECT_EQ(at<std::uint16_t>(h, 4), 1280);
  EXPECT_EQ(at<std::uint16_t>(h, 6), 720);
  EXPECT_EQ(at<float>(h, 8), 30.0f);
  EXPECT_EQ(h[12], 1);
  EXPECT_EQ(h[13], 0);
  EXPECT_EQ(at<std::uint64_t>(h, 16), 0u);

  const auto frame = makeFrame(1280, 720, 1);
  vxSendFrame(camera, frame.data());
  EXPECT_EQ(at<std::uint64_t>(h, 16), 1u);
  EXPECT_EQ(std::memcmp(h + 24, frame.data(), frame.size()), 0);

  vxDeleteCamera(camera);
  // The view in `raw` outlives the sender, so the cleared flag can still be read; that is how a
  // receiver with the section mapped can learn of the deletion.
  EXPECT_EQ(h[12], 0);
}

struct DimensionCase {
  int width;
  int height;
  float fps;
  bool accepted;
};

class DimensionRule : public FrameChannel, public ::testing::WithParamInterface<DimensionCase> {};

// A refused case leaves a null handle, which vxDeleteCamera ignores, so both outcomes share one
// path. An accepted camera must be deleted here, or the next case would find the channel taken.
TEST_P(DimensionRule, CreateAcceptsOnlyValidChannels) {
  const auto c = GetParam();
  void* camera = vxCreateCamera(c.width, c.height, c.fps);
  EXPECT_EQ(camera != nullptr, c.accepted) << c.width << "x" << c.height << "@" << c.fps;
  vxDeleteCamera(camera);
}

// Sides must be multiples of 4 from 4 to 16384, and the rate must not be negative, though 0 is
// allowed. 1366 and 722 both leave 2 when divided by 4; 16388 is a multiple of 4, so only the
// upper limit can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DimensionRule,
    ::testing::Values(DimensionCase{1280, 720, 30, true}, DimensionCase{4, 4, 0, true},
                      DimensionCase{16384, 16384, 60, true}, DimensionCase{1366, 768, 30, false},
                      DimensionCase{0, 720, 30, false}, DimensionCase{1280, 0, 30, false},
                      DimensionCase{16388, 720, 30, false}, DimensionCase{1280, 16388, 30, false},
                      DimensionCase{-4, 720, 30, false}, DimensionCase{1280, 722, 30, false},
                      DimensionCase{1280, 720, -1, false}),
    [](const auto& info) {
      // Test names may not contain a minus sign and must differ: -4 × 720 becomes
      // w0h720fps30negativeWidth, which stays apart from w0h720fps30 for the zero width.
      const auto& c = info.param;
      return "w" + std::to_string(c.width < 0 ? 0 : c.width) + "h" + std::to_string(c.height) +
             (c.fps < 0 ? "negativeRate" : "fps" + std::to_string(static_cast<int>(c.fps))) +
             (c.width < 0 ? "negativeWidth" : "");
    });

struct HeaderCase {
  const char* what;
  std::uint16_t width;
  std::uint16_t height;
  float fps;
  std::size_t imageBytes; // bytes the section holds after the header
};

class ReceiverHeader : public FrameChannel, public ::testing::WithParamInterface<HeaderCase> {};

// The section is forged by hand because vxCreateCamera would never write such a header. A refused
// receiver must also report a width of 0 instead of the value it read.
TEST_P(ReceiverHeader, OpenStaysNotValidOnABadHeader) {
  const auto c = GetParam();
  auto mutex = os::openNamedMutex(MUTEX_NAME);
  auto section = os::createSection(mutex, SECTION_NAME, 24 + c.imageBytes);
  ASSERT_TRUE(section);
  std::uint8_t* h = section->data();
  const std::uint32_t offset = 24;
  std::memcpy(h, &offset, 4);
  std::memcpy(h + 4, &c.width, 2);
  std::memcpy(h + 6, &c.height, 2);
  std::memcpy(h + 8, &c.fps, 4);
  // The sender is marked active, so that a refusal comes from the bad field and not from a missing
  // sender.
  h[12] = 1;
  FrameBuffer receiver = FrameBuffer::open();
  EXPECT_FALSE(receiver.isValid()) << c.what;
  EXPECT_EQ(receiver.imageWidth(), 0u);
}

// Each case breaks one rule. 1366 × 768 gets a section large enough for its image, so only the
// multiple-of-4 rule refuses it; 4096 × 4096 needs 50,331,648 bytes but the section holds
// 2,764,800.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverHeader,
    ::testing::Values(HeaderCase{"zero width", 0, 720, 30, 1280 * 720 * 3},
                      HeaderCase{"negative rate", 1280, 720, -1, 1280 * 720 * 3},
                      HeaderCase{"width not a multiple of 4", 1366, 768, 30, 1366 * 768 * 3},
                      HeaderCase{"image larger than the section", 4096, 4096, 30, 1280 * 720 * 3}),
    [](const auto& info) {
      std::string name;
      // Only letters and digits are kept, as test names may not hold spaces: "zero width" becomes
      // zerowidth.
      for (const char* p = info.param.what; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) {
          name += *p;
        }
      }
      return name;
    });

TEST_F(FrameChannel, ReceiverOpensAValidHeader) {
  void* camera = vxCreateCamera(64, 48, 25);
  ASSERT_NE(camera, nullptr);
  FrameBuffer receiver = FrameBuffer::open();
  ASSERT_TRUE(receiver.isValid());
  EXPECT_EQ(receiver.imageWidth(), 64u);
  EXPECT_EQ(receiver.imageHeight(), 48u);
  EXPECT_EQ(receiver.frameRate(), 25.0f);
  EXPECT_TRUE(receiver.isSenderActive());
  receiver.close();
  vxDeleteCamera(camera);
}

TEST_F(FrameChannel, NoReceiverOpensWithoutASender) {
  EXPECT_FALSE(FrameBuffer::open().isValid());
  auto other = peer();
  EXPECT_EQ(other.ask("open"), "invalid");
}

// The section lasts as long as anyone maps it, and a new sender needs it gone. Deleting the first
// sender is therefore not enough while the receiver is open; after its close, the channel can pass
// to the other process and back.
TEST_F(FrameChannel, OneSenderPerSessionUntilTheLastReceiverCloses) {
  void* first = vxCreateCamera(64, 48, 30);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(vxCreateCamera(64, 48, 30), nullptr) << "second sender in the same process";
  auto other = peer();
  EXPECT_EQ(other.ask("create 64 48 30"), "null") << "second sender in another process";

  auto receiver = peer();
  EXPECT_EQ(receiver.ask("open"), "valid 64 48");
  vxDeleteCamera(first);
  EXPECT_EQ(other.ask("create 64 48 30"), "null") << "a receiver still maps the old section";
  EXPECT_EQ(receiver.ask("close"), "closed");
  EXPECT_EQ(other.ask("create 64 48 30"), "ok");
  EXPECT_EQ(vxCreateCamera(64, 48, 30), nullptr);
  EXPECT_EQ(other.ask("delete"), "deleted");
  void* again = vxCreateCamera(64, 48, 30);
  EXPECT_NE(again, nullptr);
  vxDeleteCamera(again);
}

// Callers may hold on to a handle after deletion, so each function must recognise a dead one and
// do nothing: the frame count stays at 1 and the waits and queries answer false.
TEST_F(FrameChannel, HandlesOfADeletedSenderAreIgnored) {
  void* camera = vxCreateCamera(64, 48, 0);
  ASSERT_NE(camera, nullptr);
  FrameBuffer receiver = FrameBuffer::open();
  ASSERT_TRUE(receiver.isValid());
  const auto frame = makeFrame(64, 48, 1);
  vxSendFrame(camera, frame.data());
  EXPECT_EQ(receiver.frameCount(), 1u);
  EXPECT_TRUE(vxIsConnected(camera));

  vxDeleteCamera(camera);
  EXPECT_FALSE(receiver.isSenderActive());
  vxSendFrame(camera, frame.data());
  EXPECT_EQ(receiver.frameCount(), 1u);
  EXPECT_FALSE(vxIsConnected(camera));
  EXPECT_FALSE(vxWaitForConnection(camera, 0.05f));
  vxDeleteCamera(camera); // a second delete does nothing
  // The address of a plain int stands for a pointer that vxCreateCamera never returned; it must be
  // turned down without being used as a sender.
  int notAHandle = 0;
  vxSendFrame(&notAHandle, frame.data());
  EXPECT_FALSE(vxIsConnected(&notAHandle));
  vxSendFrame(nullptr, frame.data());
  vxDeleteCamera(nullptr);
}

TEST_F(FrameChannel, ConnectedFromTheReceiversOpenUntilHalfASecondAfterItsDeath) {
  void* camera = vxCreateCamera(64, 48, 30);
  ASSERT_NE(camera, nullptr);
  EXPECT_FALSE(vxIsConnected(camera));
  EXPECT_FALSE(vxWaitForConnection(camera, 0.1f));
  {
    auto receiver = peer();
    ASSERT_EQ(receiver.ask("open"), "valid 64 48");
    EXPECT_TRUE(vxIsConnected(camera));
    EXPECT_TRUE(vxWaitForConnection(camera, 1.0f));
    // Still connected well past the monitor's time-out while the receiver beats.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(vxIsConnected(camera));
    receiver.kill();
    const double killed = now();
    // The 5-second cap keeps a connection that is never dropped from hanging the test; the check
    // after the loop then fails.
    while (vxIsConnected(camera) && secondsSince(killed) < 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double lost = secondsSince(killed);
    EXPECT_FALSE(vxIsConnected(camera));
    // The last beat may have come some time before the kill, so the loss can show earlier than the
    // full half second after it.
    EXPECT_GT(lost, 0.35);
    EXPECT_LT(lost, 3.0);
  }
  vxDeleteCamera(camera);
}

// waitForFrame takes the last count seen and a time limit in seconds. True means the sender is
// still there, with or without a new frame, so a caller has to compare counts to tell a frame from
// a time-out; false means the sender is gone.
TEST_F(FrameChannel, WaitForFrameReportsIdleSendersAliveAndDeletedOnesGone) {
  auto sender = peer();
  ASSERT_EQ(sender.ask("create 64 48 30"), "ok");
  ASSERT_EQ(sender.ask("send 1"), "sent");
  FrameBuffer receiver = FrameBuffer::open();
  ASSERT_TRUE(receiver.isValid());

  EXPECT_TRUE(receiver.waitForFrame(0, 0.5)) << "a frame newer than 0 is there";
  double start = now();
  EXPECT_TRUE(receiver.waitForFrame(1, 0.5)) << "an idle live sender is a time-out, not a loss";
  EXPECT_GT(secondsSince(start), 0.45);
  EXPECT_LT(secondsSince(start), 2.5);

  ASSERT_EQ(sender.ask("send 2"), "sent");
  EXPECT_TRUE(receiver.waitForFrame(1, 0));

  double deletedAt = 0;
  bool result = true;
  double returnedAt = 0;
  std::thread waiter([&] {
    // A limit of 0 waits without end. Were it a poll, the idle sender would make it return true at
    // once, and the test expects false.
    result = receiver.waitForFrame(2, 0);
    returnedAt = now();
  });
  // Gives the waiter time to be inside the wait when the deletion comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(sender.ask("delete"), "deleted");
  // Taken after the peer's reply, so the waiter may already have returned and the difference below
  // can be negative; only the upper bound matters.
  deletedAt = now();
  // The join also makes the waiter's writes to `result` and `returnedAt` visible to the checks
  // below.
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_LT(returnedAt - deletedAt, 0.25);
}

// A killed sender cannot clear its active flag, so the loss has to be noticed from its silence;
// hence 3 seconds here against 0.25 for a deletion.
TEST_F(FrameChannel, WaitForFrameReportsAKilledSenderGone) {
  auto sender = peer();
  ASSERT_EQ(sender.ask("create 64 48 30"), "ok");
  FrameBuffer receiver = FrameBuffer::open();
  ASSERT_TRUE(receiver.isValid());
  sender.kill();
  const double start = now();
  EXPECT_FALSE(receiver.waitForFrame(0, 0));
  EXPECT_LT(secondsSince(start), 3.0);
}

TEST_F(FrameChannel, ReadFrameBottomUpPutsTheLastRowFirst) {
  auto sender = peer();
  ASSERT_EQ(sender.ask("create 1280 720 30"), "ok");
  ASSERT_EQ(sender.ask("send 5"), "sent");
  FrameBuffer receiver = FrameBuffer::open();
  ASSERT_TRUE(receiver.isValid());
  // The filler bytes and the count of 99 make an output that was never written show up.
  std::vector<std::uint8_t> out(1280 * 720 * 3, 0xEE);
  std::uint64_t count = 99;
  receiver.readFrameBottomUp(out.data(), out.size(), count);
  EXPECT_EQ(count, 1u);
  const auto top = makeFrame(1280, 720, 5);
  // A row is 1280 × 3 = 3840 bytes, so row 719 starts at byte 2,760,960. The count above is 1
  // although pattern 5 was sent: it counts frames, not patterns.
  EXPECT_EQ(std::memcmp(out.data(), top.data() + 719 * 3840, 3840), 0) << "first row is row 719";
  EXPECT_EQ(std::memcmp(out.data() + 719 * 3840, top.data(), 3840), 0) << "last row is row 0";
  EXPECT_EQ(out, makeBottomUp(1280, 720, 5));

  std::uint64_t none = 7;
  // An endpoint that holds no channel still writes the count, as 0, so a caller never reads a
  // stale one.
  FrameBuffer().readFrameBottomUp(out.data(), out.size(), none);
  EXPECT_EQ(none, 0u);
}

// Shared memory names outlive a process that dies without unlinking them, so the next create has
// to cope with what the dead sender left.
TEST_F(FrameChannel, AKilledSenderDoesNotBlockTheNextOne) {
  {
    auto sender = peer();
    ASSERT_EQ(sender.ask("create 64 48 30"), "ok");
    ASSERT_EQ(sender.ask("send 1"), "sent");
    sender.kill();
  }
  void* camera = vxCreateCamera(64, 48, 30);
  ASSERT_NE(camera, nullptr);
  vxDeleteCamera(camera);
}

// A living receiver would block the second create; a dead one's mapping went with its process and
// must not count.
TEST_F(FrameChannel, AKilledReceiverDoesNotBlockTheNextSender) {
  void* camera = vxCreateCamera(64, 48, 30);
  ASSERT_NE(camera, nullptr);
  {
    auto receiver = peer();
    ASSERT_EQ(receiver.ask("open"), "valid 64 48");
    receiver.kill();
  }
  vxDeleteCamera(camera);
  camera = vxCreateCamera(64, 48, 30);
  EXPECT_NE(camera, nullptr);
  vxDeleteCamera(camera);
}

// The peer dies inside the lock. Create, open, send and read all follow, to show that the whole
// channel works again and not just the first lock after the death.
TEST_F(FrameChannel, AMutexHeldByAKilledProcessCountsAsReleased) {
  {
    auto holder = peer();
    ASSERT_EQ(holder.ask("hold"), "holding");
    holder.kill();
  }
  void* camera = vxCreateCamera(64, 48, 0);
  ASSERT_NE(camera, nullptr);
  FrameBuffer receiver = FrameBuffer::open();
  ASSERT_TRUE(receiver.isValid());
  const auto frame = makeFrame(64, 48, 3);
  vxSendFrame(camera, frame.data());
  std::vector<std::uint8_t> out(64 * 48 * 3);
  std::uint64_t count = 0;
  receiver.readFrameBottomUp(out.data(), out.size(), count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(out, makeBottomUp(64, 48, 3));
  receiver.close();
  vxDeleteCamera(camera);
}

// Both move construction and move assignment must empty the source, so that only one object ever
// owns the channel and the emptied one answers like a default-made endpoint.
TEST_F(FrameChannel, AMovedFromEndpointHoldsNothingAndSaysSo) {
  FrameBuffer sender = FrameBuffer::create(64, 48, 30);
  ASSERT_TRUE(sender.isValid());
  FrameBuffer moved = std::move(sender);
  EXPECT_TRUE(moved.isValid());
  EXPECT_FALSE(sender.isValid()); // NOLINT(bugprone-use-after-move): what is being tested
  EXPECT_EQ(sender.size(), 0u);
  EXPECT_EQ(sender.imageWidth(), 0u);
  EXPECT_FALSE(sender.isSenderActive());

  FrameBuffer assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.isValid());
  EXPECT_EQ(assigned.imageWidth(), 64u);
  EXPECT_FALSE(moved.isValid()); // NOLINT(bugprone-use-after-move)
  // Starts at 1 so that the 0 expected below must have been written by the call.
  std::uint64_t count = 1;
  std::vector<std::uint8_t> out(64 * 48 * 3);
  moved.readFrameBottomUp(out.data(), out.size(), count);
  EXPECT_EQ(count, 0u);
}

// Objects found under the channel's names that this library did not make: another user's (as root the
// test hands them to "nobody"), or of a size the library never gives them. Each is refused at once.
class PlantedObjects : public FrameChannel {
protected:
  static constexpr uid_t OTHER_USER = 65534;

  // Has to build the same name as the library, or plant() would make an unrelated object and the
  // tests would prove nothing. A shared memory name keeps only its leading slash, so the loop
  // starts at 1 and turns later ones into dots: "/a/b.u1000" becomes "/a.b.u1000".
  std::string objectName(const char* name) const {
    std::string n = "/" + names.prefix() + name + ".u" + std::to_string(::getuid());
    for (std::size_t i = 1; i < n.size(); ++i) {
      if (n[i] == '/') {
        n[i] = '.';
      }
    }
    return n;
  }
  // Opens (creating when missing) the object, gives it `size` bytes unless negative, and hands it to
  // `owner` with access for everyone. The descriptor stays open for the test.
  int plant(const char* name, long size, uid_t owner) {
    // Without O_EXCL an existing object is opened as it is, which lets a test hand over a live
    // mutex or section.
    const int fd = ::shm_open(objectName(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    if (size >= 0) {
      EXPECT_EQ(::ftruncate(fd, size), 0);
    }
    EXPECT_EQ(::fchown(fd, owner, owner), 0);
    // The mode is set again because the umask may have trimmed the one given to shm_open.
    EXPECT_EQ(::fchmod(fd, 0666), 0);
    descriptors_.push_back(fd);
    return fd;
  }
  // Runs after a skip or a failed assertion too. Closing a descriptor also drops the flock a test
  // took on it.
  void TearDown() override {
    for (int fd : descriptors_) {
      ::close(fd);
    }
  }
  static bool root() { return ::geteuid() == 0; }

private:
  std::vector<int> descriptors_;
};

TEST_F(PlantedObjects, AnotherUsersMutexThatIsNeverReleasedIsRefusedWithoutHanging) {
  if (!root()) {
    GTEST_SKIP() << "only root can hand an object to another user";
  }
  auto mutex = os::openNamedMutex(MUTEX_NAME);
  ASSERT_TRUE(mutex);
  // The mutex was made and opened while it still had the right owner; -1 keeps its contents, so
  // only the owner changes.
  plant(MUTEX_NAME, -1, OTHER_USER);
  // This process stays alive, so the recovery that frees a dead holder's mutex cannot apply.
  mutex->lock(); // by a process that lives on
  auto sender = peer();
  EXPECT_EQ(sender.ask("create 64 48 30", 10), "null");
  auto receiver = peer();
  EXPECT_EQ(receiver.ask("open", 10), "invalid");
  mutex->unlock();
}

TEST_F(PlantedObjects, AnotherUsersMutexLeftHalfMadeIsRefusedWithoutHanging) {
  if (!root()) {
    GTEST_SKIP() << "only root can hand an object to another user";
  }
  // Its "creator" keeps the lock that openers wait on while a mutex is set up.
  const int fd = plant(MUTEX_NAME, 0, OTHER_USER);
  // Held until TearDown closes the descriptor, so it lasts through the peer's attempt.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto sender = peer();
  EXPECT_EQ(sender.ask("create 64 48 30", 10), "null");
}

TEST_F(PlantedObjects, MutexObjectsOfAnotherSizeAreRefused) {
  for (long size : {8L, 4096L}) {
    // The owner is the current user, so only the size can be the reason for the refusal. Unlinking
    // after each round gives the next size, and the last peer, a fresh start.
    plant(MUTEX_NAME, size, ::geteuid());
    auto sender = peer();
    EXPECT_EQ(sender.ask("create 64 48 30", 10), "null") << size << " bytes";
    ::shm_unlink(objectName(MUTEX_NAME).c_str());
  }
  auto sender = peer();
  EXPECT_EQ(sender.ask("create 64 48 30", 10), "ok") << "a fresh mutex once the planted one is gone";
}

TEST_F(PlantedObjects, AnotherUsersSectionIsNotOpenedSoShrinkingItCannotCrashTheReader) {
  if (!root()) {
    GTEST_SKIP() << "only root can hand an object to another user";
  }
  auto mutex = os::openNamedMutex(MUTEX_NAME);
  // A complete, valid 64 × 48 channel of 24 + 9216 = 9240 bytes, marked active below: nothing but
  // its owner is left to refuse.
  auto section = os::createSection(mutex, SECTION_NAME, 24 + 64 * 48 * 3);
  ASSERT_TRUE(section);
  std::uint8_t* h = section->data();
  const std::uint32_t offset = 24;
  const std::uint16_t width = 64;
  const std::uint16_t height = 48;
  const float fps = 30;
  std::memcpy(h, &offset, 4);
  std::memcpy(h + 4, &width, 2);
  std::memcpy(h + 6, &height, 2);
  std::memcpy(h + 8, &fps, 4);
  h[12] = 1;
  const int fd = plant(SECTION_NAME, -1, OTHER_USER);

  auto receiver = peer();
  EXPECT_EQ(receiver.ask("open", 10), "invalid");
  // Touching a mapped page past the end of a shrunken object raises SIGBUS, which would kill the
  // peer. Its answer of 0 frames shows that it never kept the section mapped.
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  EXPECT_EQ(receiver.ask("read", 10), "read 0") << "the reader must live on";
}

} // namespace
} // namespace velko::test
