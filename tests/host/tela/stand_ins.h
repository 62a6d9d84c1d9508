/*
 * Records what the capture emits and publishes, and lets a test thread wait for it. A producer
 * writes into a buffer's memory, and publishFrame() copies the named ranges into the mirror under
 * a lock and wakes the waiters. Tests then read the mirror, so bytes that were written but not
 * published stay invisible to them. MirrorBuffers keeps each buffer it creates, in order, and so a
 * test can still inspect one after the capture has closed it.
 */
#pragma once
// Small stand-ins for what the shell gives the capture: events collected in order, and shared buffers
// whose "page side" is a mirror updated only by publishFrame(), as the real shell's mirror is.
#include "services.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vp::test {

using namespace std::chrono_literals;

class RecordingEvents : public Events {
public:
  void emit(const std::string& name, Json payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(name, std::move(payload));
    changed_.notify_all();
  }
  // Events recorded before the call count too, so one that arrives early is not missed. With
  // several of the same name the last one wins, as the scan runs to the end; a timeout gives an
  // empty result.
  std::optional<Json> waitFor(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, timeout, [&] {
      for (auto& [n, p] : events_)
        if (n == name)
          found = p;
      return found.has_value();
    });
    return found;
  }
  std::vector<std::pair<std::string, Json>> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

struct Frame {
  std::uint32_t seq = 0, slot = 0, width = 0, height = 0, capacity = 0;
  std::vector<std::uint8_t> nv12;
  // The luma plane comes first, one byte per pixel and rows of exactly width bytes.
  std::uint8_t y(int x, int row) const { return nv12[std::size_t(row) * width + x]; }
  // Chroma follows the luma as interleaved u, v pairs, each pair shared by a 2 × 2 block. In a 320
  // × 240 frame, u(161, 121) is at 76800 + 60 × 320 + 160 = 96160, and its v is the next byte.
  std::uint8_t u(int x, int row) const {
    return nv12[std::size_t(width) * height + std::size_t(row / 2) * width + (x & ~1)];
  }
  std::uint8_t v(int x, int row) const {
    return nv12[std::size_t(width) * height + std::size_t(row / 2) * width + (x & ~1) + 1];
  }
};

inline std::uint32_t wordAt(const std::vector<std::uint8_t>& b, std::size_t offset) {
  // Little-endian: 40 01 00 00 in hexadecimal is 320. The top byte is made unsigned first because
  // shifting 128 or more by 24 would not fit an int.
  return b[offset] | (b[offset + 1] << 8) | (b[offset + 2] << 16) | (std::uint32_t(b[offset + 3]) << 24);
}

class MirrorBuffer : public SharedBuffer {
public:
  // The two fills differ on purpose of checking: the mirror's zeros read as sequence number 0,
  // meaning no frame yet, while 0xEE in the memory shows up in the mirror if a range is published
  // without having been written.
  explicit MirrorBuffer(std::size_t size) : memory_(size, 0xEE), mirror_(size, 0) {}
  std::uint8_t* data() override { return memory_.data(); }
  std::size_t size() const override { return memory_.size(); }
  void publishFrame(ByteRange frame, ByteRange header) override {
    std::lock_guard lock(mutex_);
    if (closed_)
      return;
    // Copying both ranges under one lock means a waiter never sees the new header with the old
    // pixels. An empty range leaves no entry in ranges_.
    for (ByteRange r : {frame, header}) {
      if (!r.length)
        continue;
      std::memcpy(mirror_.data() + r.offset, memory_.data() + r.offset, r.length);
      ranges_.emplace_back(r.offset, r.length);
    }
    // A header published alone is not a frame. Eight bytes are the least that hold the sequence
    // number and the slot.
    if (frame.length && header.offset == 0 && header.length >= 8)
      announced_.emplace_back(wordAt(mirror_, 0), wordAt(mirror_, 4));
    changed_.notify_all();
  }
  // Later publishes are ignored, but the mirror and the records stay readable.
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // (sequence number, slot) of every frame published, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> announced() {
    std::lock_guard lock(mutex_);
    return announced_;
  }
  std::vector<std::pair<std::size_t, std::size_t>> ranges() {
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  std::vector<std::uint8_t> mirror() {
    std::lock_guard lock(mutex_);
    return mirror_;
  }
  // The newest frame as the page would read it, once its sequence number is at least `seq` and `accept`
  // agrees (it sees the whole frame, its pixels included).
  template <class Accept>
  std::optional<Frame> waitFrame(std::uint32_t seq, std::chrono::milliseconds timeout, Accept accept) {
    std::unique_lock lock(mutex_);
    std::optional<Frame> got;
    // The predicate runs with the mutex held, so accept must not call this buffer's locking
    // methods. Only the mirror's current header is looked at, so a frame replaced before the
    // waiter wakes is skipped.
    changed_.wait_for(lock, timeout, [&] {
      std::uint32_t s = wordAt(mirror_, 0);
      if (s < seq)
        return false;
      Frame f{s, wordAt(mirror_, 4), wordAt(mirror_, 8), wordAt(mirror_, 12), wordAt(mirror_, 16), {}};
      // Slots follow the 64-byte header and are capacity bytes apart, whatever the frame's size:
      // slot 1 with capacity 3110400 starts at 3110464. A 320 × 240 frame then takes 115200 bytes
      // from there.
      std::size_t base = 64 + std::size_t(f.slot) * f.capacity;
      f.nv12.assign(mirror_.begin() + base, mirror_.begin() + base + std::size_t(f.width) * f.height * 3 / 2);
      if (!accept(f))
        return false;
      got = std::move(f);
      return true;
    });
    return got;
  }
  std::optional<Frame> waitFrame(std::uint32_t seq, std::chrono::milliseconds timeout = 5000ms) {
    return waitFrame(seq, timeout, [](const Frame&) { return true; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> memory_, mirror_;
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> announced_;
  bool closed_ = false;
};

class MirrorBuffers : public SharedBuffers {
public:
  std::variant<std::shared_ptr<SharedBuffer>, std::string> create(std::size_t size, const std::string& tag,
                                                                  BufferFlow) override {
    std::lock_guard lock(mutex_);
    // A set failure is returned as the error text, and no buffer is counted. Tests set it before
    // the capture asks for a buffer.
    if (failure)
      return *failure;
    auto b = std::make_shared<MirrorBuffer>(size);
    created_.push_back({b, tag});
    return std::shared_ptr<SharedBuffer>(b);
  }
  bool mirrored() const override { return true; }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return created_.size();
  }
  std::shared_ptr<MirrorBuffer> last() {
    std::lock_guard lock(mutex_);
    return created_.empty() ? nullptr : created_.back().first;
  }
  std::string lastTag() {
    std::lock_guard lock(mutex_);
    return created_.empty() ? "" : created_.back().second;
  }
  std::optional<std::string> failure;

private:
  std::mutex mutex_;
  std::vector<std::pair<std::shared_ptr<MirrorBuffer>, std::string>> created_;
};

} // namespace vp::test
