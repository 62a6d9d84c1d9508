#include "shell/mirrored_buffer.h"

#include "shell/channel.h"
#include "shell/wire.h"

#include <atomic>
#include <cstring>

namespace vp {

MirroredBuffer::MirroredBuffer(std::weak_ptr<Channel> channel, std::uint32_t id, std::size_t size,
                               BufferFlow flow)
    : channel_(std::move(channel)), id_(id), flow_(flow), memory_(size) {}

MirroredBuffer::~MirroredBuffer() {
  close();
}

void MirroredBuffer::publishFrame(ByteRange frame, ByteRange header) {
  if (!inside(frame) || !inside(header))
    return;
  ByteRange ranges[2];
  std::size_t count = 0;
  if (frame.length)
    ranges[count++] = frame;
  if (header.length)
    ranges[count++] = header;
  if (!count)
    return;

  std::shared_ptr<std::string> group;
  {
    std::lock_guard guard(lock_);
    if (closed_)
      return;
    if (retired_ && retired_.use_count() == 1)
      group = std::move(retired_);
  }
  // The sessions that sent the retired group have let go of it; their writes happen before ours.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (!group)
    group = std::make_shared<std::string>();
  wire::frameGroup(*group, id_, memory_.data(), std::span<const ByteRange>(ranges, count));
  {
    std::lock_guard guard(lock_);
    if (closed_)
      return;
    retired_ = std::move(newest_);
    newest_ = std::move(group);
    ++number_;
  }
  if (auto c = channel_.lock())
    c->frameReady(id_);
}

void MirroredBuffer::close() {
  {
    std::lock_guard guard(lock_);
    if (closed_)
      return;
    closed_ = true;
    newest_.reset();
    retired_.reset();
  }
  if (auto c = channel_.lock())
    c->closeBuffer(id_);
}

MirroredBuffer::Newest MirroredBuffer::newest() const {
  std::lock_guard guard(lock_);
  return {newest_, number_};
}

void MirroredBuffer::write(std::size_t offset, std::string_view bytes) {
  if (offset > memory_.size() || bytes.size() > memory_.size() - offset)
    return;
  std::memcpy(memory_.data() + offset, bytes.data(), bytes.size());
}

void FrameDeliveries::offer(const MirroredBuffer& buffer, const Send& send) {
  State& state = states_[buffer.id()];
  if (state.inFlight)
    return;
  auto newest = buffer.newest();
  if (!newest.message || newest.number == state.sent)
    return;
  state.inFlight = true;
  state.sent = newest.number;
  send(std::move(newest.message));
}

void FrameDeliveries::acknowledged(std::uint32_t buffer) {
  auto it = states_.find(buffer);
  if (it != states_.end())
    it->second.inFlight = false;
}

} // namespace vp
