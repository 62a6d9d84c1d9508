/*
 * Turns published frames into wire messages and decides how much of each a page session needs.
 * publishFrame() packs the ranges into a group, swaps it in as the newest under the lock and tells
 * the channel. FrameDeliveries::offer() then takes that newest group, compares it with its copy of
 * what the page holds, and sends the whole frame, the changed pieces or a compressed form. Nothing
 * more of that buffer goes to the session until acknowledged() clears the flag and offer() is
 * called again.
 */
#include "shell/mirrored_buffer.h"

#include "shell/channel.h"
#include "shell/deflate.h"
#include "shell/wire.h"

#include <algorithm>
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
    // newest() hands out newest_ but never retired_, so the retired group's count can no longer
    // grow: a count of one means this member is the last owner and the string can be overwritten.
    if (retired_ && retired_.use_count() == 1)
      group = std::move(retired_);
  }
  // The sessions that sent the retired group have let go of it; their writes happen before ours.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (!group)
    group = std::make_shared<std::string>();
  // The copy runs outside the lock, so newest() and close() need not wait for it. The caller must
  // leave both ranges unchanged until this returns.
  wire::frameGroup(*group, id_, memory_.data(), std::span<const ByteRange>(ranges, count));
  {
    std::lock_guard guard(lock_);
    // close() may have run during the copy; storing the group now would give a closed buffer a
    // message again.
    if (closed_)
      return;
    retired_ = std::move(newest_);
    newest_ = std::move(group);
    ++number_;
    frame_ = frame.length ? frame : ByteRange{};
    header_ = header;
  }
  // Called without the lock, because newest() takes the same non-recursive mutex.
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
  return {newest_, number_, frame_, header_};
}

void MirroredBuffer::write(std::size_t offset, std::string_view bytes) {
  // Written as a subtraction so that a huge offset cannot wrap the sum. With 100 bytes of memory,
  // 20 bytes at offset 90 exceed the 10 left and are dropped.
  if (offset > memory_.size() || bytes.size() > memory_.size() - offset)
    return;
  std::memcpy(memory_.data() + offset, bytes.data(), bytes.size());
}

namespace {

// Where a group's bytes start: after its length word and head.
std::size_t payloadOf(const std::string& group) {
  // The length word is little-endian: bytes 2C 01 00 00 give a head of 300, so the payload starts
  // at 304.
  std::uint32_t head = 0;
  for (int i = 0; i < 4; ++i)
    head |= static_cast<std::uint32_t>(static_cast<unsigned char>(group[i])) << (8 * i);
  return 4 + head;
}

} // namespace

void FrameDeliveries::offer(const MirroredBuffer& buffer, const Send& send) {
  State& state = states_[buffer.id()];
  if (state.inFlight)
    return;
  // This copy keeps the message alive; the piece pointers collected below point into it.
  auto newest = buffer.newest();
  if (!newest.message || newest.number == state.sent)
    return;
  state.inFlight = true;
  state.sent = newest.number;

  const auto* payload =
      reinterpret_cast<const std::uint8_t*>(newest.message->data()) + payloadOf(*newest.message);
  const ByteRange frame = newest.frame;
  const auto* frameBytes = payload;
  const auto* headerBytes = payload + frame.length;
  auto keep = [&](ByteRange r, const std::uint8_t* bytes) {
    std::memcpy(state.held.data() + r.offset, bytes, r.length);
  };

  std::vector<wire::Piece> changed;
  std::size_t changedBytes = 0;
  const bool first = state.held.size() != buffer.size();
  if (first) {
    state.held.assign(buffer.size(), '\0');
    if (frame.length)
      changed.push_back({frame, frameBytes});
    changedBytes = frame.length;
  } else {
    // A 40 KiB frame is compared as 16, 16 and 8 KiB. If the last two differ they join into one 24
    // KiB piece, and as twice 24 exceeds 40 the whole frame goes; if only the first differs, 16
    // KiB go.
    for (std::size_t from = 0; from < frame.length; from += PIECE) {
      std::size_t length = std::min(PIECE, frame.length - from);
      if (std::memcmp(state.held.data() + frame.offset + from, frameBytes + from, length) == 0)
        continue;
      changedBytes += length;
      if (!changed.empty() && changed.back().at.offset + changed.back().at.length == frame.offset + from)
        changed.back().at.length += length;
      else
        changed.push_back({{frame.offset + from, length}, frameBytes + from});
    }
  }
  // The copy is brought up to date after the comparison and before the page has applied the group;
  // the next comparison waits for the acknowledgement.
  for (const auto& p : changed)
    keep(p.at, p.bytes);
  keep(newest.header, headerBytes);
  // When most of the frame changed the whole frame goes, as the group made at publishing has it.
  const bool whole = changedBytes * 2 > frame.length;
  if (whole)
    changed.assign(1, {frame, frameBytes});
  if (newest.header.length)
    changed.push_back({newest.header, headerBytes});
  if (changedBytes >= COMPRESS_FROM) {
    std::vector<std::span<const std::uint8_t>> runs;
    for (const auto& p : changed)
      runs.emplace_back(p.bytes, p.at.length);
    if (auto deflated = deflateHalving(runs)) {
      auto group = std::make_shared<std::string>();
      wire::deflatedFrameGroup(*group, buffer.id(), changed, *deflated);
      return send(std::move(group));
    }
  }
  // Sessions share the published message here without another copy; it already carries the header.
  if (whole)
    return send(std::move(newest.message));
  auto delta = std::make_shared<std::string>();
  wire::frameGroup(*delta, buffer.id(), changed);
  send(std::move(delta));
}

void FrameDeliveries::acknowledged(std::uint32_t buffer) {
  auto it = states_.find(buffer);
  if (it != states_.end())
    it->second.inFlight = false;
}

} // namespace vp
