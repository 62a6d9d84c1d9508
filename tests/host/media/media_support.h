/*
 * Gives the media tests a controlled world around the code under test. Settings and events are
 * held in memory behind mutexes, so that a test can change or wait for them while other threads
 * use them. Programs and media are real files in temporary folders that are deleted with their
 * owner, and external tools are started through the platform's process launcher. Sample media is
 * encoded once, on first use, and can then be cut into chunks as a page would send them. For
 * streaming, an nginx process is started on a free port and counts as running only once it accepts
 * connections.
 */
#pragma once
// Stand-ins and fixtures shared by the media tests: a settings document, an event recorder, temporary
// folders, stand-in programs, media files made with the real ffmpeg, and an nginx RTMP server on loopback.
#include "media.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vp::test {

namespace fs = std::filesystem;

class TempDir {
public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vp-media-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer that ends
    // in a zero byte.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    path_ = ::mkdtemp(buf.data());
  }
  ~TempDir() {
    std::error_code ec;
    // With the error code given, a file that can't be removed doesn't throw out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

class FakeSettings : public SettingsReader {
public:
  explicit FakeSettings(Json doc = Json::object()) : doc_(std::move(doc)) {}
  // Goes down one name at a time: with {"record": {"folder": "/x"}}, the path record, folder gives
  // "/x". A missing name, or a step into something that is no object, gives null; an empty path
  // gives the whole document. The result is a copy, so it stays valid after a later merge.
  Json read(std::initializer_list<std::string_view> path) const override {
    std::lock_guard lock(mutex_);
    const Json* at = &doc_;
    for (auto name : path) {
      if (!at->is_object())
        return nullptr;
      auto it = at->find(std::string(name));
      if (it == at->end())
        return nullptr;
      at = &*it;
    }
    return *at;
  }
  void merge(const Json& patch) {
    std::lock_guard lock(mutex_);
    // Objects are merged key by key, other values are replaced, and a null in the patch removes
    // its key.
    doc_.merge_patch(patch);
  }

private:
  mutable std::mutex mutex_;
  Json doc_;
};

class RecordedEvents : public Events {
public:
  void emit(const std::string& name, Json payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(name, std::move(payload));
    cv_.notify_all();
  }
  std::vector<Json> payloads(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [n, p] : events_)
      if (n == name)
        out.push_back(p);
    return out;
  }
  // Waits until `count` payloads of the state arrived; false after the timeout.
  bool waitForState(const std::string& state, std::size_t count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // The count covers all events since the recorder was made, including those that came before
    // this call. To wait for a second "live" after a first one, pass 2 and not 1.
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& [name, p] : events_)
        if (name == "stream:status" && p.value("state", "") == state)
          ++n;
      return n >= count;
    });
  }
  // Must be called without holding mutex_: payloads() locks it, and a second lock from the same
  // thread would hang.
  std::size_t countState(const std::string& state) const {
    std::size_t n = 0;
    for (const auto& p : payloads("stream:status"))
      if (p.value("state", "") == state)
        ++n;
    return n;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

inline void writeFile(const fs::path& path, const std::string& content) {
  // The temporary stream is closed at the end of this statement, so the content is in the file on
  // return. A script still open for writing could not be executed. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

// A file that can't be opened gives "", the same as an empty one, so tests that care check the
// size or content afterwards.
inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in program: a shell script made executable.
inline fs::path writeScript(const fs::path& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Runs a program to its end and returns its standard output ("" when it failed).
inline std::string runOutput(const std::string& program, const std::vector<std::string>& args) {
  auto ran = platform::makeProcessLauncher()->run({.program = program, .args = args});
  auto* done = std::get_if<platform::CompletedProcess>(&ran);
  // Both a program that could not be started and one that ended with an error give "".
  return done && done->status.success() ? done->output : std::string();
}

// "codec_type=codec_name[/sample_rate]" per stream, one per line, as ffprobe sees the file.
inline std::string probeStreams(const fs::path& file) {
  // The csv format without section names prints bare values, such as "h264,video" for the picture
  // and "opus,audio,48000" for the sound. The tests search for these pieces.
  return runOutput("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name,sample_rate",
                               "-of", "csv=p=0", file.string()});
}

// Makes a short media file with the real ffmpeg.
inline bool makeMedia(const fs::path& out, const std::vector<std::string>& codecArgs, int seconds = 3) {
  // The two generated sources have no end of their own, so the -t after them is what stops the
  // encoding. With -y an existing file is overwritten without a question.
  std::vector<std::string> args = {"-hide_banner", "-loglevel",
                                   "error",        "-y",
                                   "-f",           "lavfi",
                                   "-i",           "testsrc2=size=320x240:rate=30",
                                   "-f",           "lavfi",
                                   "-i",           "sine=frequency=440:sample_rate=48000",
                                   "-t",           std::to_string(seconds)};
  // ffmpeg applies options to the output named after them, so the codec arguments have to come
  // before the path.
  args.insert(args.end(), codecArgs.begin(), codecArgs.end());
  args.push_back(out.string());
  auto ran = platform::makeProcessLauncher()->run({.program = "ffmpeg", .args = args});
  auto* done = std::get_if<platform::CompletedProcess>(&ran);
  return done && done->status.success();
}

// Media fixtures made once per test program.
struct MediaFixtures {
  fs::path h264Mkv; // H.264 + Opus in Matroska
  fs::path vp8Webm; // VP8 + Opus in WebM
  fs::path vp9Webm; // VP9 + Opus in WebM
};

inline const MediaFixtures& mediaFixtures() {
  // Declared before the fixtures so that the folder exists when they are made. It is removed when
  // the program ends, not after a test.
  static TempDir dir;
  static MediaFixtures fixtures = [] {
    MediaFixtures f{dir.path() / "h264.mkv", dir.path() / "vp8.webm", dir.path() / "vp9.webm"};
    // A failed encoding is reported in whichever test asks first. Later tests get the same paths
    // without a new attempt.
    EXPECT_TRUE(
        makeMedia(f.h264Mkv, {"-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-c:a", "libopus"}));
    EXPECT_TRUE(makeMedia(f.vp8Webm, {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v",
                                      "600k", "-c:a", "libopus"}));
    EXPECT_TRUE(makeMedia(f.vp9Webm, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v",
                                      "600k", "-c:a", "libopus"}));
    return f;
  }();
  return fixtures;
}

// The file cut into `pieces` consecutive parts of about the same size.
inline std::vector<std::vector<std::uint8_t>> splitFile(const fs::path& file, int pieces) {
  std::string all = readFile(file);
  std::vector<std::vector<std::uint8_t>> out;
  // Rounds up, so that no remainder is left over: 10 bytes in 3 pieces give a step of 4 and parts
  // of 4, 4 and 2. A small file can give fewer parts than asked: 5 bytes in 4 pieces have a step
  // of 2 and give 2, 2 and 1. An empty file gives none. The number of pieces must be above zero.
  std::size_t step = (all.size() + pieces - 1) / pieces;
  for (std::size_t at = 0; at < all.size(); at += step) {
    std::size_t n = std::min(step, all.size() - at);
    out.emplace_back(all.begin() + at, all.begin() + at + n);
  }
  return out;
}

// Binds to port 0, asks which port the system chose and closes the socket again. Nothing reserves
// the port after that, so another program may take it before the caller does.
inline int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Tries one connection and drops it at once; true means that something is listening on the port,
// whoever it is.
inline bool canConnect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// nginx with the RTMP module on a free loopback port; application "live" records every stream.
class RtmpServer {
public:
  RtmpServer() {
    recordDir_ = dir_.path() / "rec";
    fs::create_directories(recordDir_);
    // Open to all accounts, so nginx can write its recordings whichever user it runs as.
    fs::permissions(recordDir_, fs::perms::all);
    // The port can be lost between freePort() and the start of nginx, so up to five attempts are
    // made, each with a new port and a rewritten configuration. The loop ends once process_ is
    // set.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
      port_ = freePort();
      fs::path conf = dir_.path() / "nginx.conf";
      writeFile(conf, "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                      "daemon off;\nmaster_process off;\n"
                      "pid " +
                          (dir_.path() / "nginx.pid").string() +
                          ";\n"
                          "error_log " +
                          (dir_.path() / "error.log").string() +
                          " info;\n"
                          "events { worker_connections 64; }\n"
                          "rtmp { server { listen 127.0.0.1:" +
                          std::to_string(port_) +
                          ";\n"
                          "  application live { live on; record all; record_path " +
                          recordDir_.string() + "; } } }\n");
      auto spawned = platform::makeProcessLauncher()->spawn(
          {"nginx",
           {"-p", dir_.path().string(), "-c", conf.string(), "-e", (dir_.path() / "error.log").string()}});
      if (!std::holds_alternative<std::unique_ptr<platform::ChildProcess>>(spawned))
        continue;
      auto child = std::move(std::get<std::unique_ptr<platform::ChildProcess>>(spawned));
      for (int i = 0; i < 100 && !canConnect(port_); ++i) {
        // This wait is also the pause between two tries, about 5 seconds in all. A status means
        // that nginx has already exited, for example because the port was taken, and waiting
        // longer is pointless.
        if (child->wait(std::chrono::milliseconds(50)))
          break;
      }
      // The loop above also ends on an exit or a timeout, so the port is tried once more before
      // the child is kept. If all attempts fail, process_ stays null and running() is false.
      if (canConnect(port_))
        process_ = std::move(child);
    }
  }
  ~RtmpServer() {
    if (process_) {
      // nginx has to be gone before dir_, destroyed after this body, deletes the folder it writes
      // its logs and recordings to.
      process_->kill();
      process_->wait();
    }
  }
  bool running() const { return process_ != nullptr; }
  std::string url(const std::string& app) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app;
  }
  // Only builds the path where the recording of a stream with this name is expected; the file may
  // not exist yet.
  fs::path recorded(const std::string& name) const { return recordDir_ / (name + ".flv"); }

private:
  TempDir dir_;
  fs::path recordDir_;
  int port_ = 0;
  std::unique_ptr<platform::ChildProcess> process_;
};

} // namespace vp::test
