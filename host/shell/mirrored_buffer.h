#pragma once
// Shared buffers mirrored into the page: the host owns the memory, the page holds an ArrayBuffer of the same
// size. Host-written buffers travel as frame groups, newest frame wins: each page has at most one frame of a
// buffer in flight, its runtime acknowledges the frame once applied, and a frame published meanwhile
// replaces the one waiting, just as a reader of real shared memory only ever sees the newest frame.
// Once a page holds a frame it is sent only the header and the pieces of the next frame that differ from
// what it holds: the browser here takes in only about 15-25 MB/s over its socket, whatever the message
// size, so a whole 1080p frame costs it 150-200 ms, while a captured screen mostly stands still.
// Page-written buffers arrive as bytes the page sends before each command (see wire.h).
#include "services.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vp {

class Channel;

class MirroredBuffer final : public SharedBuffer {
public:
  MirroredBuffer(std::weak_ptr<Channel> channel, std::uint32_t id, std::size_t size, BufferFlow flow);
  ~MirroredBuffer() override;

  std::uint8_t* data() override { return memory_.data(); }
  std::size_t size() const override { return memory_.size(); }
  // Copies the group into a wire message (the one copy of the frame's bytes on the host) on the calling
  // thread, then offers it to the pages on the event loop.
  void publishFrame(ByteRange frame, ByteRange header) override;
  void close() override;

  std::uint32_t id() const { return id_; }
  BufferFlow flow() const { return flow_; }

  // The newest frame group as a wire message, its number (counting from 1) and the ranges it carries, frame
  // bytes first; null and 0 before the first.
  struct Newest {
    std::shared_ptr<const std::string> message;
    std::uint64_t number = 0;
    ByteRange frame;
    ByteRange header;
  };
  Newest newest() const;

  // Bytes the page wrote; on the event loop's thread. Bytes that do not fit are dropped whole.
  void write(std::size_t offset, std::string_view bytes);

private:
  bool inside(ByteRange r) const {
    return r.offset <= memory_.size() && r.length <= memory_.size() - r.offset;
  }

  std::weak_ptr<Channel> channel_;
  const std::uint32_t id_;
  const BufferFlow flow_;
  std::vector<std::uint8_t> memory_;
  mutable std::mutex lock_; // guards what follows: publishes may come from any thread
  bool closed_ = false;
  std::shared_ptr<std::string> newest_;
  // The group that newest_ replaced: reused for the next one once no page session still sends it.
  std::shared_ptr<std::string> retired_;
  std::uint64_t number_ = 0;
  ByteRange frame_;
  ByteRange header_;
};

// What one page session has been sent of each buffer and not yet acknowledged, and a copy of what its page
// holds, against which the next frame is compared. Event loop only.
class FrameDeliveries {
public:
  using Send = std::function<void(std::shared_ptr<const std::string>)>;
  // The granule of comparison: small enough that a moving pointer or a ticking clock costs a few of them,
  // large enough that a frame's list of changed pieces stays short.
  static constexpr std::size_t PIECE = 16 * 1024;
  // From this many changed bytes on, a group goes compressed when that halves it (a flash, a new slide):
  // deflating costs the host a few milliseconds, each megabyte spared saves the browser some 50.
  static constexpr std::size_t COMPRESS_FROM = 256 * 1024;

  // Sends the buffer's newest frame unless one of its groups is in flight or the page already has it: the
  // whole frame the first time and when most of it changed, else the header and the changed pieces; many
  // changed bytes go compressed when they shrink well.
  void offer(const MirroredBuffer& buffer, const Send& send);
  // The page applied the group in flight; the caller offers the buffer again.
  void acknowledged(std::uint32_t buffer);
  void forget(std::uint32_t buffer) { states_.erase(buffer); }

private:
  struct State {
    bool inFlight = false;
    std::uint64_t sent = 0;
    std::string held; // the page's copy of the buffer; empty before its first frame
  };
  std::map<std::uint32_t, State> states_;
};

} // namespace vp
