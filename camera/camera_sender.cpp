/*
 * Gives C callers one paced frame sender per process. Creating a camera builds the channel and
 * claims the process-wide slot; later calls compare their handle with that slot before using it,
 * so a null handle or one that is not current is turned away. Sending sleeps to keep the cadence
 * and then writes. The slot counts no users, so other calls on a handle must have ended before it
 * is deleted.
 */
#include "camera_sender.h"

#include <atomic>
#include <memory>

#include "velko_camera.h"

namespace velko {

void paceFrame(Stopwatch& pace, float frameRate, std::uint64_t frameCount) {
  // Written as a negation so that NaN also means no pacing, like 0.
  if (!(frameRate > 0)) {
    return;
  }
  if (frameCount == 0) {
    pace.restart();
    return;
  }
  const double interval = 1.0 / frameRate;
  const double e = pace.elapsed();
  // At 30 fps the interval is 33.3 ms. With 20 ms gone it sleeps 13.3 ms, then moves the clock on
  // by exactly one interval, so an oversleep shortens the next wait instead of adding up. At 60
  // ms, past the 50 ms limit, the clock restarts and no burst of frames follows.
  if (interval > e) {
    os::preciseSleep(interval - e);
  }
  if (e < 1.5 * interval) {
    pace.advance(interval);
  } else {
    pace.restart();
  }
}

namespace {

// The one sender of this process; changed only by compare-and-swap.
std::atomic<CameraSender*> currentSender{nullptr};

CameraSender* current(void* handle) {
  CameraSender* sender = currentSender.load();
  return sender != nullptr && sender == handle ? sender : nullptr;
}

} // namespace
} // namespace velko

using velko::CameraSender;

extern "C" {

void* vxCreateCamera(int32_t width, int32_t height, float framerate) {
  try {
    velko::FrameBuffer fb = velko::FrameBuffer::create(width, height, framerate);
    if (!fb.isValid()) {
      return nullptr;
    }
    auto sender = std::make_unique<CameraSender>(std::move(fb));
    CameraSender* expected = nullptr;
    // Fails when another sender holds the slot.
    if (!velko::currentSender.compare_exchange_strong(expected, sender.get())) {
      return nullptr; // the new sender closes its section again
    }
    return sender.release();
  } catch (...) {
    return nullptr;
  }
}

void vxDeleteCamera(void* camera) {
  auto* expected = static_cast<CameraSender*>(camera);
  // The exchange lets just one caller take a given handle out of the slot, so the sender is
  // destroyed once.
  if (camera == nullptr || !velko::currentSender.compare_exchange_strong(expected, nullptr)) {
    return;
  }
  std::unique_ptr<CameraSender> sender(static_cast<CameraSender*>(camera));
  sender->frameBuffer.markInactive();
  sender->frameBuffer.close();
}

bool vxIsConnected(void* camera) {
  CameraSender* sender = velko::current(camera);
  return sender != nullptr && sender->frameBuffer.isReceiverAttached();
}

void vxSendFrame(void* camera, const uint8_t* image) {
  CameraSender* sender = velko::current(camera);
  if (sender == nullptr || image == nullptr) {
    return;
  }
  velko::paceFrame(sender->pace, sender->frameBuffer.frameRate(), sender->frameBuffer.frameCount());
  sender->frameBuffer.writeFrame(image);
}

bool vxWaitForConnection(void* camera, float timeout) {
  CameraSender* sender = velko::current(camera);
  if (sender == nullptr) {
    return false;
  }
  velko::Stopwatch waited;
  for (;;) {
    if (sender->frameBuffer.isReceiverAttached()) {
      return true;
    }
    // A timeout of 0 or less waits without limit.
    if (timeout > 0 && waited.elapsed() >= timeout) {
      return false;
    }
    velko::os::preciseSleep(0.001);
  }
}

} // extern "C"
