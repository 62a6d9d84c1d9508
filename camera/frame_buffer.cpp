/*
 * Passes one 24-bit image at a time between processes through a named section guarded by a named
 * mutex. The creating side fills the header and beats as sender, while the opening side checks
 * that header and beats as receiver; each watches the other's beat. writeFrame replaces the image
 * and raises the frame count, waitForFrame polls that count, and readFrameBottomUp copies the
 * image out with its rows reversed. Header fields are read and written with the mutex held.
 */
#include "frame_buffer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace velko {

static_assert(std::endian::native == std::endian::little, "the header is little-endian in memory");

namespace {

// memcpy lets a field be read at any offset, with no demand on alignment and no breach of the
// aliasing rules.
template <typename T> T load(const std::uint8_t* base, std::size_t offset) {
  T value;
  std::memcpy(&value, base + offset, sizeof value);
  return value;
}

template <typename T> void store(std::uint8_t* base, std::size_t offset, T value) {
  std::memcpy(base + offset, &value, sizeof value);
}

// Holds the mutex for a scope, so early returns and exceptions release it too. Copying is ruled
// out because a copy would unlock a second time.
class Guard {
public:
  explicit Guard(os::NamedMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Guard() { mutex_.unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

private:
  os::NamedMutex& mutex_;
};

// Beat functions keep their own references, so a watchdog never outlives what it touches.
std::function<void()> incrementBeat(std::shared_ptr<os::NamedMutex> mutex,
                                    std::shared_ptr<os::Section> section, std::size_t offset) {
  return [mutex = std::move(mutex), section = std::move(section), offset] {
    Guard guard(*mutex);
    // The beat is a single byte and wraps from 255 to 0.
    ++section->data()[offset];
  };
}

std::function<std::uint8_t()> readBeat(std::shared_ptr<os::NamedMutex> mutex,
                                       std::shared_ptr<os::Section> section, std::size_t offset) {
  return [mutex = std::move(mutex), section = std::move(section), offset] {
    Guard guard(*mutex);
    return section->data()[offset];
  };
}

} // namespace

bool isValidDimension(long long width, long long height, float frameRate) {
  // Sides run from 4 to 16384 in steps of 4, so they fit the header's 16-bit fields: 1280 passes,
  // 1366 fails with remainder 2.
  auto side = [](long long v) { return v >= 1 && v <= 16384 && v % 4 == 0; };
  // NaN fails the comparison and infinity fails isfinite; 0 is allowed.
  return side(width) && side(height) && frameRate >= 0.0f && std::isfinite(frameRate);
}

FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : mutex_(std::move(other.mutex_)), section_(std::move(other.section_)),
      size_(std::exchange(other.size_, 0)), senderSide_(std::move(other.senderSide_)),
      receiverSide_(std::move(other.receiverSide_)) {}

// The old watchdogs go first, then the section, then the mutex, so what is released last is what
// the others depend on.
FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  if (this != &other) {
    receiverSide_ = std::move(other.receiverSide_);
    senderSide_ = std::move(other.senderSide_);
    section_ = std::move(other.section_);
    mutex_ = std::move(other.mutex_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// Failures are values here: a thread that cannot start leaves the endpoint not valid.
FrameBuffer FrameBuffer::create(int width, int height, float frameRate) {
  try {
    return createChannel(width, height, frameRate);
  } catch (...) {
    return FrameBuffer();
  }
}

FrameBuffer FrameBuffer::open() {
  try {
    return openChannel();
  } catch (...) {
    return FrameBuffer();
  }
}

FrameBuffer FrameBuffer::createChannel(int width, int height, float frameRate) {
  FrameBuffer fb;
  fb.mutex_ = os::openNamedMutex(MUTEX_NAME);
  // Returned without a section, which is how callers learn of the failure.
  if (!fb.mutex_ || !isValidDimension(width, height, frameRate)) {
    return fb;
  }
  // The image plus 8 × 3 = 24 bytes: 1280 × 720 gives (921,600 + 8) × 3 = 2,764,824.
  const std::size_t size = (static_cast<std::size_t>(width) * static_cast<std::size_t>(height) + 8) * 3;
  std::shared_ptr<os::Section> section = os::createSection(fb.mutex_, SECTION_NAME, size);
  if (!section) {
    return fb;
  }
  // Declared after the section and the endpoint, so if a watchdog throws, the mutex is released
  // before they go.
  Guard guard(*fb.mutex_);
  std::uint8_t* h = section->data();
  store<std::uint32_t>(h, OFFSET_IMAGE_OFFSET, HEADER_SIZE);
  store<std::uint16_t>(h, OFFSET_WIDTH, static_cast<std::uint16_t>(width));
  store<std::uint16_t>(h, OFFSET_HEIGHT, static_cast<std::uint16_t>(height));
  store<float>(h, OFFSET_FRAME_RATE, frameRate);
  // One 32-bit store sets four one-byte fields. It puts the 1 into the first of them only in
  // little-endian order, which the assertion at the top requires.
  store<std::uint32_t>(h, OFFSET_SENDER_ACTIVE, 1); // sender active, no receiver, both beats 0
  store<std::uint64_t>(h, OFFSET_FRAME_COUNT, 0);
  fb.senderSide_ =
      Watchdog::createHeartbeat(BEAT_INTERVAL, incrementBeat(fb.mutex_, section, OFFSET_SENDER_BEAT));
  fb.receiverSide_ = Watchdog::createMonitor(BEAT_INTERVAL, BEAT_TIMEOUT,
                                             readBeat(fb.mutex_, section, OFFSET_RECEIVER_BEAT));
  fb.section_ = std::move(section);
  fb.size_ = size;
  return fb;
}

FrameBuffer FrameBuffer::openChannel() {
  FrameBuffer fb;
  fb.mutex_ = os::openNamedMutex(MUTEX_NAME);
  if (!fb.mutex_) {
    return fb;
  }
  std::shared_ptr<os::Section> section = os::openSection(fb.mutex_, SECTION_NAME);
  if (!section) {
    return fb;
  }
  // Declared after `section`, so a failed check releases the mutex before the section goes.
  Guard guard(*fb.mutex_);
  const std::size_t size = section->regionSize();
  const std::uint8_t* h = section->data();
  // Checked before any field is read, since a smaller section may not hold a whole header.
  if (size < HEADER_SIZE) {
    return fb;
  }
  const auto imageOffset = load<std::uint32_t>(h, OFFSET_IMAGE_OFFSET);
  const auto width = load<std::uint16_t>(h, OFFSET_WIDTH);
  const auto height = load<std::uint16_t>(h, OFFSET_HEIGHT);
  // The offset is compared before it is subtracted, because the unsigned difference would wrap for
  // an offset beyond the section.
  if (!isValidDimension(width, height, load<float>(h, OFFSET_FRAME_RATE)) || size <= imageOffset ||
      size - imageOffset < std::size_t{width} * height * 3) {
    return fb;
  }
  // The roles are the reverse of createChannel: here the sender's beat is watched and the
  // receiver's is produced.
  fb.senderSide_ =
      Watchdog::createMonitor(BEAT_INTERVAL, BEAT_TIMEOUT, readBeat(fb.mutex_, section, OFFSET_SENDER_BEAT));
  fb.receiverSide_ =
      Watchdog::createHeartbeat(BEAT_INTERVAL, incrementBeat(fb.mutex_, section, OFFSET_RECEIVER_BEAT));
  std::uint8_t* w = section->data();
  // State 1 is left alone, because isReceiverAttached takes it as attached without looking at the
  // beat. State 2 counts only while the beat is alive.
  if (w[OFFSET_RECEIVER_STATE] != 1) {
    w[OFFSET_RECEIVER_STATE] = 2;
  }
  // Changes the beat at once, so the sender's monitor can notice this receiver before the first
  // regular heartbeat.
  ++w[OFFSET_RECEIVER_BEAT];
  fb.section_ = std::move(section);
  fb.size_ = size;
  return fb;
}

std::uint32_t FrameBuffer::imageWidth() const {
  if (!isValid()) {
    return 0;
  }
  Guard guard(*mutex_);
  return load<std::uint16_t>(header(), OFFSET_WIDTH);
}

std::uint32_t FrameBuffer::imageHeight() const {
  if (!isValid()) {
    return 0;
  }
  Guard guard(*mutex_);
  return load<std::uint16_t>(header(), OFFSET_HEIGHT);
}

float FrameBuffer::frameRate() const {
  if (!isValid()) {
    return 0;
  }
  Guard guard(*mutex_);
  return load<float>(header(), OFFSET_FRAME_RATE);
}

std::uint64_t FrameBuffer::frameCount() const {
  if (!isValid()) {
    return 0;
  }
  Guard guard(*mutex_);
  return load<std::uint64_t>(header(), OFFSET_FRAME_COUNT);
}

bool FrameBuffer::isSenderActive() const {
  if (!isValid()) {
    return false;
  }
  Guard guard(*mutex_);
  return header()[OFFSET_SENDER_ACTIVE] != 0;
}

std::uint8_t FrameBuffer::senderBeat() const {
  if (!isValid()) {
    return 0;
  }
  Guard guard(*mutex_);
  return header()[OFFSET_SENDER_BEAT];
}

// State 0 means no receiver, 1 means attached without further proof, and for the rest the watchdog
// on the receiver's beat decides.
bool FrameBuffer::isReceiverAttached() const {
  if (!isValid()) {
    return false;
  }
  std::uint8_t state;
  {
    // The lock ends with this block, before the watchdog is asked, because its beat function takes
    // the same mutex.
    Guard guard(*mutex_);
    state = header()[OFFSET_RECEIVER_STATE];
  }
  if (state == 0) {
    return false;
  }
  if (state == 1) {
    return true;
  }
  return receiverSide_.isAlive();
}

// A receiver waiting in waitForFrame sees the cleared flag at its next poll and returns false.
void FrameBuffer::markInactive() {
  if (!isValid()) {
    return;
  }
  Guard guard(*mutex_);
  header()[OFFSET_SENDER_ACTIVE] = 0;
}

void FrameBuffer::writeFrame(const std::uint8_t* image) {
  if (!isValid() || image == nullptr) {
    return;
  }
  Guard guard(*mutex_);
  std::uint8_t* h = header();
  // The size comes from the header, not the caller, so `image` must hold width × height × 3 bytes.
  // If that does not fit the section, the frame is dropped and the count stays as it was.
  const std::size_t bytes =
      std::size_t{load<std::uint16_t>(h, OFFSET_WIDTH)} * load<std::uint16_t>(h, OFFSET_HEIGHT) * 3;
  const auto imageOffset = load<std::uint32_t>(h, OFFSET_IMAGE_OFFSET);
  if (imageOffset > size_ || size_ - imageOffset < bytes) {
    return;
  }
  std::memcpy(h + imageOffset, image, bytes);
  // Raised under the same lock as the copy, so a reader that sees the new count also finds the new
  // image.
  store<std::uint64_t>(h, OFFSET_FRAME_COUNT, load<std::uint64_t>(h, OFFSET_FRAME_COUNT) + 1);
}

void FrameBuffer::readFrameBottomUp(std::uint8_t* destination, std::size_t capacity,
                                    std::uint64_t& frameCount) {
  if (!isValid() || destination == nullptr) {
    frameCount = 0;
    return;
  }
  Guard guard(*mutex_);
  const std::uint8_t* h = header();
  const std::uint32_t width = load<std::uint16_t>(h, OFFSET_WIDTH);
  const std::uint32_t height = load<std::uint16_t>(h, OFFSET_HEIGHT);
  const auto imageOffset = load<std::uint32_t>(h, OFFSET_IMAGE_OFFSET);
  const std::size_t row = std::size_t{width} * 3;
  const std::size_t stride = bitmapStride(width);
  // Set before the bounds check, so the caller gets the count even when no pixels are copied.
  frameCount = load<std::uint64_t>(h, OFFSET_FRAME_COUNT);
  // The header was checked against the section at open; check again so that a header changed
  // behind our back can never make us read or write out of bounds.
  if (imageOffset > size_ || size_ - imageOffset < row * height) {
    return;
  }
  const std::uint8_t* image = h + imageOffset;
  // Output row 0 takes the last image row: with a height of 720, y = 0 reads row 719 and y = 719
  // reads row 0. Rows are placed a stride apart, and any padding between them is left untouched.
  // The loop stops at the first row that would pass `capacity`, leaving the rest of the
  // destination as it was.
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::size_t at = std::size_t{y} * stride;
    if (at + row > capacity) {
      break;
    }
    std::memcpy(destination + at, image + std::size_t{height - 1 - y} * row, row);
  }
}

// False means that the endpoint is not valid or the sender is gone. True means a newer frame or an
// expired timeout, so a caller that must tell them apart compares frameCount itself. The sender is
// checked first, so a frame left by a dead sender is not reported.
bool FrameBuffer::waitForFrame(std::uint64_t last, double timeout) {
  if (!isValid()) {
    return false;
  }
  Stopwatch waited;
  for (;;) {
    if (!isSenderActive() || !senderSide_.isAlive()) {
      return false;
    }
    if (frameCount() > last) {
      return true;
    }
    // Polling in steps of 1 ms bounds how soon a new frame is noticed. The limit is tested after
    // the sleep, so even a tiny timeout looks once and sleeps once; 0 or less never expires.
    os::preciseSleep(0.001);
    if (timeout > 0 && waited.elapsed() >= timeout) {
      return true;
    }
  }
}

void FrameBuffer::close() {
  // The watchdogs stop before the section is given up. The mutex is kept.
  receiverSide_.reset();
  senderSide_.reset();
  section_.reset();
  size_ = 0;
}

} // namespace velko
