#pragma once
// The one place the POSIX platform starts programs: the process launcher and the browser's piped child both
// come through here.
#include "platform/linux/posix.h"
#include "platform/process.h"

#include <memory>
#include <string>
#include <variant>

namespace vp::platform {

// The host's ends of the two extra pipes a child driven over pipes gets: the child reads descriptor 3
// (what the host writes into `commands`) and writes descriptor 4 (what the host reads from `replies`).
struct ControlPipes {
  OwnedFd commands;
  OwnedFd replies;
};

// Starts the child as ProcessSpec says: its own session, the signal dispositions a fresh program expects,
// no descriptor of the host but the ones asked for. With `control`, descriptors 3 and 4 are set up too.
std::variant<std::unique_ptr<ChildProcess>, std::string> spawnChild(const ProcessSpec& spec,
                                                                    ControlPipes* control);

} // namespace vp::platform
