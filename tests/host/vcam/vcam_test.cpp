// The virtual camera bridge with the real camera library loaded from a ProgramData of the test's own, read
// back through the frame channel as the camera's source filter reads it.
#include "frame_buffer.h"
#include "platform/process.h"
#include "vcam.h"
#include "vcam_frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace vp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared memory the page would see; `extra` bytes more than asked for, as a system may round a buffer up.
class TestBuffer final : public SharedBuffer {
public:
  // The vector gets its full size here and is not resized later, so a pointer taken from data()
  // stays good for the buffer's lifetime.
  explicit TestBuffer(std::size_t size) : memory_(size) {}
  std::uint8_t* data() override { return memory_.data(); }
  std::size_t size() const override { return memory_.size(); }
  void publishFrame(ByteRange, ByteRange) override {}
  void close() override { closed = true; }
  // Tests keep their own shared_ptr to a buffer and read this after the bridge has let it go.
  bool closed = false;

private:
  std::vector<std::uint8_t> memory_;
};

// Stands in for the host's buffer factory and records the latest request. The bridge is given a
// reference to it, so a test can change its settings between make() and start().
class TestBuffers final : public SharedBuffers {
public:
  explicit TestBuffers(bool mirror) : mirror_(mirror) {}
  std::variant<std::shared_ptr<SharedBuffer>, std::string> create(std::size_t size, const std::string& tag,
                                                                  BufferFlow flow) override {
    std::lock_guard guard(lock_);
    // Checked before anything is recorded: a refused request leaves last, lastTag, lastFlow and
    // count as they were.
    if (failure)
      return *failure;
    last = std::make_shared<TestBuffer>(size + extra);
    lastTag = tag;
    lastFlow = flow;
    ++count;
    return std::shared_ptr<SharedBuffer>(last);
  }
  // Decides the format the bridge asks of the page: true gives I420, false gives BGR.
  bool mirrored() const override { return mirror_; }

  // Stays in force for further requests until a test resets it.
  std::optional<std::string> failure;
  std::size_t extra = 0;
  std::shared_ptr<TestBuffer> last;
  std::string lastTag;
  BufferFlow lastFlow = BufferFlow::ToPage;
  int count = 0;

private:
  bool mirror_;
  std::mutex lock_;
};

class VcamTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A channel name of this run's own: other tests and a real camera on this machine are never met.
    ::setenv("VELKO_CAMERA_NAMESPACE", channelPrefix().c_str(), 1);
    root_ = fs::temp_directory_path() / ("vcam-test-" + std::to_string(::getpid()));
    // Process ids are reused, so a run that ended without TearDown may have left a folder of the
    // same name.
    fs::remove_all(root_);
    fs::create_directories(root_ / "exe");
    fs::create_directories(root_ / "dev");
  }
  // Order matters: the workers are told to stop and waited for before the bridge is destroyed and
  // the library's folder is removed.
  void TearDown() override {
    if (vcam_)
      vcam_->stop();
    if (vcam_)
      vcam_->waitForWorkers(3s);
    vcam_.reset();
    fs::remove_all(root_);
    // The channel's named objects of this run (a mutex outlives its last user by design).
    std::error_code ec;
    // With the error_code a missing /dev/shm gives an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator("/dev/shm", ec))
      if (entry.path().filename().string().starts_with(channelPrefix()))
        fs::remove(entry.path(), ec);
  }
  // SetUp and TearDown must agree on this prefix, or the cleanup misses the channel's objects. The
  // closing dash keeps process 12 from matching the names of process 123.
  static std::string channelPrefix() { return "vcam-test-" + std::to_string(::getpid()) + "-"; }

  // SetUp does not create this folder; it appears once installLibrary, writeFile or an installer
  // script fills it.
  fs::path programData() const { return root_ / "ProgramData"; }
  fs::path libraryFile() const { return programData() / "Velko/camera/x64/libvelko-camera.so"; }
  // The registration that info() looks for in addition to the library.
  fs::path marker() const {
    return programData() / "Velko/camera/CLSID/{CCA5965A-2F43-4865-BC87-6FBD2DDF4BBF}/InprocServer32";
  }

  // Overwriting is needed because a test may install more than once into the same root, as the
  // loop over both formats does; a plain copy would throw the second time.
  void installLibrary(const fs::path& from = VELKO_CAMERA_SO) {
    fs::create_directories(libraryFile().parent_path());
    fs::copy_file(from, libraryFile(), fs::copy_options::overwrite_existing);
  }
  // The temporary stream closes at the end of its statement, so the text is in the file when this
  // returns.
  void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // Builds a fresh bridge and factory. Calling it again invalidates the reference returned before,
  // and settings such as extra or failure must be made after it, on the new factory.
  Vcam& make(bool mirror = false) {
    // The previous bridge's workers first unload their library: the loader would hand the next one the same.
    if (vcam_) {
      vcam_->stop();
      vcam_->waitForWorkers(3s);
    }
    buffers_ = std::make_unique<TestBuffers>(mirror);
    Vcam::Options options;
    // ProgramData is the one variable the bridge can see; others read as unset, so the machine's
    // own environment cannot affect a result. The path is captured by value and outlives this
    // function.
    options.environment.variable =
        [pd = programData().string()](std::string_view name) -> std::optional<std::string> {
      if (name == "ProgramData")
        return pd;
      return std::nullopt;
    };
    options.executableFolder = root_ / "exe";
    options.developmentInstallerFolder = root_ / "dev";
    options.launcher = platform::makeProcessLauncher();
    vcam_ = std::make_unique<Vcam>(*buffers_, std::move(options));
    return *vcam_;
  }

  fs::path root_;
  // Declared before vcam_ so that it is destroyed after the bridge that refers to it.
  std::unique_ptr<TestBuffers> buffers_;
  std::unique_ptr<Vcam> vcam_;
};

// An answer without "ok" counts as success. The "(ok)" text makes an unexpected success fail the
// comparison with a readable message.
std::string error(const Json& answer) {
  return answer.value("ok", true) ? std::string("(ok)") : answer.value("error", std::string());
}

// Reads the channel as the filter does until a frame newer than `after` arrives; its bottom-up image.
std::optional<std::vector<std::uint8_t>> readFrame(std::uint64_t after = 0, std::uint64_t* count = nullptr) {
  auto channel = velko::FrameBuffer::open();
  if (!channel.isValid())
    return std::nullopt;
  std::vector<std::uint8_t> image(std::size_t(channel.imageHeight()) *
                                  velko::bitmapStride(channel.imageWidth()));
  std::uint64_t got = 0;
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    if (!channel.waitForFrame(after, 0.2))
      return std::nullopt;
    channel.readFrameBottomUp(image.data(), image.size(), got);
    // A read may yield a frame no newer than the one already known; then the loop waits again
    // until its deadline.
    if (got > after)
      break;
  }
  channel.close();
  // Catches the loop running out of time, where the image holds no new frame.
  if (got <= after)
    return std::nullopt;
  if (count)
    *count = got;
  return image;
}

TEST_F(VcamTest, StartsTheCameraWithItsBufferAndCommittedFramesReachTheChannel) {
  installLibrary();
  auto& vcam = make();
  Json answer = vcam.start(1280, 720, 30);
  // Compares the whole object, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(answer, (Json{{"backend", "velko"},
                          {"format", "bgr"},
                          {"height", 720},
                          {"name", "Velko"},
                          {"ok", true},
                          {"width", 1280}}));
  ASSERT_TRUE(buffers_->last);
  // 1280 * 720 pixels of 3 bytes each, with no padding between rows.
  EXPECT_EQ(buffers_->last->size(), 2'764'800u);
  EXPECT_EQ(buffers_->lastTag, "vcam");
  EXPECT_EQ(buffers_->lastFlow, BufferFlow::ToHost);

  // Top row blue-ish, the rest grey: the channel holds it top-down, the filter reads it bottom-up.
  auto* px = buffers_->last->data();
  std::fill(px, px + 2'764'800, 0x80);
  for (int x = 0; x < 1280; ++x) {
    px[x * 3] = 200;
    px[x * 3 + 1] = 10;
    px[x * 3 + 2] = 20;
  }
  EXPECT_EQ(vcam.commit(), Vcam::Commit::Queued);
  auto image = readFrame();
  ASSERT_TRUE(image);
  // In a bottom-up image the top row comes last: row 719 starts at 719 * 3840 = 2,760,960. The row
  // length 1280 * 3 = 3840 is already a multiple of 4, so no padding shifts it.
  const std::size_t lastRow = std::size_t(719) * 1280 * 3;
  EXPECT_EQ((std::vector<int>{(*image)[lastRow], (*image)[lastRow + 1], (*image)[lastRow + 2]}),
            (std::vector<int>{200, 10, 20}));
  EXPECT_EQ((*image)[0], 0x80);
}

TEST_F(VcamTest, WhereTheBufferIsMirroredThePageWritesI420AndTheCameraGetsBgr) {
  installLibrary();
  auto& vcam = make(true);
  Json answer = vcam.start(640, 360, 30);
  ASSERT_EQ(answer.value("format", ""), VCAM_I420_FORMAT) << answer.dump();
  ASSERT_EQ(buffers_->last->size(), i420FrameBytes(640, 360));
  // BT.709 studio range: pure red is Y 63, U 102, V 240.
  auto* p = buffers_->last->data();
  // The planes lie one after another: Y takes bytes 0 to 230,400, U the next 57,600 up to 288,000,
  // and V the last 57,600 up to 345,600.
  std::fill(p, p + 640 * 360, 63);
  std::fill(p + 640 * 360, p + 640 * 360 * 5 / 4, 102);
  std::fill(p + 640 * 360 * 5 / 4, p + 640 * 360 * 3 / 2, 240);
  EXPECT_EQ(vcam.commit(), Vcam::Commit::Queued);
  auto image = readFrame();
  ASSERT_TRUE(image);
  // Bytes are in B, G, R order, so red is 0, 0, 255; the tolerance leaves room for rounding in the
  // conversion.
  EXPECT_NEAR((*image)[0], 0, 4);
  EXPECT_NEAR((*image)[1], 0, 4);
  EXPECT_NEAR((*image)[2], 255, 4);
}

TEST_F(VcamTest, StartFailuresAnswerTheirTexts) {
  struct Case {
    std::string name;
    std::optional<fs::path> library; // copied to the library location; nullopt: none
    std::string content;             // written there instead when not empty
    std::uint32_t width, height;
    std::string expected; // empty: the loader's own description, which names the file
  };
  // 1366 leaves a remainder of 2 when divided by 4 and is refused before the library matters, so
  // missing and broken give the same text. 16388 is 4 * 4097: it passes that check and reaches the
  // library's own refusal.
  const std::vector<Case> cases{
      {"not a multiple of 4, library missing", std::nullopt, "", 1366, 768, VCAM_MULTIPLE_OF_4},
      {"not a multiple of 4, library broken", std::nullopt, "not a library", 1366, 768, VCAM_MULTIPLE_OF_4},
      {"library missing", std::nullopt, "", 1280, 720, VCAM_NOT_INSTALLED},
      {"not a library", std::nullopt, "not a library", 1280, 720, ""},
      {"without vxDeleteCamera", fs::path(STAND_IN_PARTIAL_SO), "", 1280, 720, VCAM_INVALID_LIBRARY},
      {"a size the library refuses", fs::path(VELKO_CAMERA_SO), "", 16388, 720, VCAM_IN_USE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's library, which would otherwise be found by a case that expects
    // none.
    fs::remove_all(programData());
    if (c.library)
      installLibrary(*c.library);
    if (!c.content.empty())
      writeFile(libraryFile(), c.content);
    auto& vcam = make();
    Json answer = vcam.start(c.width, c.height, 30);
    EXPECT_FALSE(answer.value("ok", true));
    if (c.expected.empty()) {
      // The loader's wording differs between systems, so the file's path is the part that is
      // checked.
      EXPECT_NE(error(answer).find(libraryFile().string()), std::string::npos) << error(answer);
    } else {
      EXPECT_EQ(error(answer), c.expected);
    }
    // The buffer is requested after the camera exists, so none of these failures gets as far as
    // asking for one.
    EXPECT_EQ(buffers_->count, 0);
    EXPECT_EQ(vcam.commit(), Vcam::Commit::Dropped);
  }
}

TEST_F(VcamTest, ABufferThatCannotBeMadeStopsTheCameraAgain) {
  installLibrary();
  auto& vcam = make();
  // The accents also check that the factory's text reaches the answer unchanged.
  buffers_->failure = "a página não recebeu a memória";
  EXPECT_EQ(error(vcam.start(1280, 720, 30)), "a página não recebeu a memória");
  buffers_->failure.reset();
  // The camera was deleted: a new start creates it again at once.
  EXPECT_TRUE(vcam.start(1280, 720, 30).value("ok", false));
}

TEST_F(VcamTest, StartingAgainWhileACameraRunsReplacesIt) {
  installLibrary();
  auto& vcam = make();
  ASSERT_TRUE(vcam.start(1280, 720, 30).value("ok", false));
  // This copy keeps the first buffer alive after the bridge replaces it, so its closed flag can
  // still be read.
  auto first = buffers_->last;
  Json again = vcam.start(640, 360, 30);
  EXPECT_TRUE(again.value("ok", false)) << again.dump();
  EXPECT_TRUE(first->closed);
  EXPECT_EQ(buffers_->last->size(), 640u * 360 * 3);
  EXPECT_EQ(vcam.commit(), Vcam::Commit::Queued);
  auto channel = velko::FrameBuffer::open();
  ASSERT_TRUE(channel.isValid());
  EXPECT_EQ(channel.imageWidth(), 640u);
}

TEST_F(VcamTest, CommitAnswersFalseBeforeStartAndAfterStop) {
  installLibrary();
  auto& vcam = make();
  EXPECT_EQ(vcam.commit(), Vcam::Commit::Dropped);
  ASSERT_TRUE(vcam.start(320, 240, 30).value("ok", false));
  auto buffer = buffers_->last;
  vcam.stop();
  EXPECT_TRUE(buffer->closed);
  EXPECT_EQ(vcam.commit(), Vcam::Commit::Dropped);
  // The worker deleted the camera: its readers see the sender gone.
  EXPECT_TRUE(vcam.waitForWorkers(3s));
}

TEST_F(VcamTest, CommitsWhileTheWorkerHoldsAFrameAreDroppedNotQueued) {
  installLibrary();
  auto& vcam = make();
  // 2 frames a second: the worker sleeps in the library's pacing with the second frame.
  ASSERT_TRUE(vcam.start(320, 240, 2).value("ok", false));
  std::map<Vcam::Commit, int> answers;
  // Twenty commits 10 ms apart take about 200 ms, well within the 500 ms between frames at 2 a
  // second, so a slot rarely comes free.
  for (int i = 0; i < 20; ++i) {
    ++answers[vcam.commit()];
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(answers[Vcam::Commit::Queued], 1);
  EXPECT_LE(answers[Vcam::Commit::Queued], 3);
  // Follows from the limit above: 20 commits less at most 3 queued leave 17. A Stopped answer
  // would count for neither and fail here.
  EXPECT_GE(answers[Vcam::Commit::Dropped], 17);
}

TEST_F(VcamTest, ALargerBufferHandsOnOnlyTheFramesBytes) {
  installLibrary();
  auto& vcam = make();
  // Set before start(), which is when the buffer is requested.
  buffers_->extra = 4096;
  ASSERT_TRUE(vcam.start(320, 240, 30).value("ok", false));
  auto* p = buffers_->last->data();
  std::fill(p, p + 320 * 240 * 3, 0x42);
  std::fill(p + 320 * 240 * 3, p + buffers_->last->size(), 0xEE);
  EXPECT_EQ(vcam.commit(), Vcam::Commit::Queued);
  auto image = readFrame();
  ASSERT_TRUE(image);
  // The frame is 230,400 bytes of 0x42. Had bytes of the 0xEE tail got into the image, the count
  // would fall short.
  EXPECT_EQ(std::count(image->begin(), image->end(), 0x42), 320 * 240 * 3);
}

TEST_F(VcamTest, AWorkerThatDiesMakesCommitsAnswerCameraStopped) {
  for (bool mirror : {false, true}) {
    SCOPED_TRACE(mirror ? "I420" : "BGR");
    installLibrary(STAND_IN_DYING_SO);
    auto& vcam = make(mirror);
    ASSERT_TRUE(vcam.start(320, 240, 30).value("ok", false));
    // The stand-in's worker ends inside its second frame.
    std::optional<Vcam::Commit> answer;
    for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
      // One commit is not enough: the first frame passes, the second ends the thread, and commits
      // made while the worker is busy may be dropped. So it commits until the death shows.
      answer = vcam.commit();
      if (answer == Vcam::Commit::Stopped)
        break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(answer, Vcam::Commit::Stopped);
    vcam.stop();
    // After stop() the bridge answers as one that was not started, no longer reporting the dead
    // worker.
    EXPECT_EQ(vcam.commit(), Vcam::Commit::Dropped);
  }
}

TEST_F(VcamTest, InfoNeedsTheLibraryAndTheRegistration) {
  struct Case {
    bool library, registered, expected;
  };
  // All four combinations: either half alone must not count as installed.
  for (auto c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, false},
                 Case{true, true, true}}) {
    SCOPED_TRACE(std::to_string(c.library) + std::to_string(c.registered));
    fs::remove_all(programData());
    if (c.library)
      installLibrary();
    if (c.registered)
      writeFile(marker(), libraryFile().string() + "\n");
    EXPECT_EQ(make().info(), c.expected);
  }
}

// Polls, because install() answers before the script has done its work. It shows that the file
// exists, not that its content is complete, so callers pause afterwards.
bool waitFor(const fs::path& file) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (fs::exists(file))
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(VcamTest, InstallRunsTheInstallerBesideTheProgramWhichMakesTheCameraInstalled) {
  // The shipped layout: the installer and the library in "camera" beside the executable.
  fs::create_directories(root_ / "exe/camera");
  fs::copy_file(INSTALLER_SCRIPT, root_ / "exe/camera/instalar-camera.sh");
  fs::copy_file(VELKO_CAMERA_SO, root_ / "exe/camera/libvelko-camera.so");
  // The development tree's installer is not the one taken.
  writeFile(root_ / "dev/instalar-camera.sh", "#!/bin/sh\ntouch \"$0.ran\"\n");
  fs::permissions(root_ / "dev/instalar-camera.sh", fs::perms::owner_all);
  auto& vcam = make();
  EXPECT_FALSE(vcam.info());
  // An ok here means the installer was launched; its result is seen through the marker.
  EXPECT_EQ(vcam.install(), (Json{{"ok", true}}));
  ASSERT_TRUE(waitFor(marker()));
  // Gives the script time to finish whatever follows the marker's creation.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(vcam.info());
  EXPECT_FALSE(fs::exists(root_ / "dev/instalar-camera.sh.ran"));
  EXPECT_TRUE(vcam.start(1280, 720, 30).value("ok", false));
}

TEST_F(VcamTest, InstallFallsBackToTheDevelopmentTreeAndElseSaysTheScriptIsMissing) {
  auto& vcam = make();
  // Both folders are still empty here. The same bridge finds the script written next, so the
  // search is made at each call.
  EXPECT_EQ(vcam.install(), (Json{{"error", "instalar-camera.sh não encontrado."}, {"ok", false}}));
  writeFile(root_ / "dev/instalar-camera.sh", "#!/bin/sh\necho \"$ProgramData\" > \"$0.ran\"\n");
  fs::permissions(root_ / "dev/instalar-camera.sh", fs::perms::owner_all);
  EXPECT_EQ(vcam.install(), (Json{{"ok", true}}));
  ASSERT_TRUE(waitFor(root_ / "dev/instalar-camera.sh.ran"));
  // The shell creates the redirected file before echo writes to it, so the file can exist while
  // still empty.
  std::this_thread::sleep_for(100ms);
  std::ifstream ran(root_ / "dev/instalar-camera.sh.ran");
  std::string line;
  std::getline(ran, line);
  // The installer is told where the host looks.
  EXPECT_EQ(line, programData().string());
}

} // namespace
} // namespace vp
