// A second process for the camera tests: a sender or a receiver driven line by line on standard
// input, answering each command with one line on standard output.
//   create W H FPS   -> ok | null        send SEED  -> sent (vxSendFrame with the test pattern)
//   delete           -> deleted          connected  -> 1 | 0
//   open             -> valid W H | invalid (receiver)   close -> closed
//   read             -> read COUNT (the receiver copies the image out)
//   hold             -> holding, then keeps the channel's mutex until killed
//   stream SEED MS   -> streaming: sends SEED, SEED+1, ... every MS milliseconds in the background
//   quit
#include <atomic>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame_buffer.h"
#include "os.h"
#include "pattern.h"
#include "velko_camera.h"

int main() {
  std::ios::sync_with_stdio(false);
  void* camera = nullptr;
  int width = 0;
  int height = 0;
  velko::FrameBuffer receiver;
  std::atomic<bool> streaming{false};
  std::thread streamer;
  auto stopStreaming = [&] {
    streaming = false;
    if (streamer.joinable()) {
      streamer.join();
    }
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "create") {
      float fps = 0;
      in >> width >> height >> fps;
      camera = vxCreateCamera(width, height, fps);
      std::cout << (camera != nullptr ? "ok" : "null") << std::endl;
    } else if (command == "send") {
      int seed = 0;
      in >> seed;
      const auto frame = velko::test::makeFrame(width, height, seed);
      vxSendFrame(camera, frame.data());
      std::cout << "sent" << std::endl;
    } else if (command == "stream") {
      int seed = 0;
      int ms = 0;
      in >> seed >> ms;
      stopStreaming();
      streaming = true;
      streamer = std::thread([&, seed, ms] {
        for (int s = seed; streaming; ++s) {
          const auto frame = velko::test::makeFrame(width, height, s);
          vxSendFrame(camera, frame.data());
          velko::os::preciseSleep(ms / 1000.0);
        }
      });
      std::cout << "streaming" << std::endl;
    } else if (command == "delete") {
      stopStreaming();
      vxDeleteCamera(camera);
      std::cout << "deleted" << std::endl;
    } else if (command == "connected") {
      std::cout << (vxIsConnected(camera) ? "1" : "0") << std::endl;
    } else if (command == "open") {
      receiver = velko::FrameBuffer::open();
      if (receiver.isValid()) {
        std::cout << "valid " << receiver.imageWidth() << ' ' << receiver.imageHeight() << std::endl;
      } else {
        std::cout << "invalid" << std::endl;
      }
    } else if (command == "read") {
      std::vector<std::uint8_t> image(static_cast<std::size_t>(receiver.imageWidth()) *
                                      receiver.imageHeight() * 3);
      std::uint64_t count = 0;
      receiver.readFrameBottomUp(image.data(), image.size(), count);
      std::cout << "read " << count << std::endl;
    } else if (command == "close") {
      receiver.close();
      std::cout << "closed" << std::endl;
    } else if (command == "hold") {
      auto mutex = velko::os::openNamedMutex(velko::MUTEX_NAME);
      mutex->lock();
      std::cout << "holding" << std::endl;
      for (;;) {
        velko::os::preciseSleep(1.0);
      }
    } else if (command == "quit") {
      break;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  stopStreaming();
  return 0;
}
