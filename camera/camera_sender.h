#pragma once

#include "frame_buffer.h"
#include "stopwatch.h"

namespace velko {

// The object behind a sender handle.
struct CameraSender {
  explicit CameraSender(FrameBuffer fb) : frameBuffer(std::move(fb)) { pace.restart(); }

  FrameBuffer frameBuffer;
  Stopwatch pace;
};

// Sleeps as needed so that frames leave at `frameRate`, keeping the cadence; restarts it when the
// caller is more than half an interval late. `frameCount` is the number of frames written so far.
void paceFrame(Stopwatch& pace, float frameRate, std::uint64_t frameCount);

} // namespace velko
