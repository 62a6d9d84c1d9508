// The writer of one live stream: the page's chunks reach ffmpeg from a thread of their own, so that an
// ffmpeg that stops reading (a server that accepts and never answers) holds up nothing but this thread.
#include "media.h"
#include "platform/thread.h"

namespace vp {

StreamWriter::StreamWriter(std::unique_ptr<platform::ProcessInput> input) : input_(std::move(input)) {}

std::variant<std::shared_ptr<StreamWriter>, std::string>
StreamWriter::start(std::unique_ptr<platform::ProcessInput> input) {
  std::shared_ptr<StreamWriter> writer(new StreamWriter(std::move(input)));
  try {
    writer->thread_ = std::thread([w = writer.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return writer;
}

StreamWriter::~StreamWriter() {
  cancel();
  if (thread_.joinable())
    thread_.join();
}

bool StreamWriter::push(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (finished_ || failed_)
    return false;
  // One chunk always fits an empty queue: the channel already bounds a single message.
  if (!queue_.empty() &&
      (queue_.size() >= MAX_QUEUED_CHUNKS || queuedBytes_ + bytes.size() > MAX_QUEUED_BYTES))
    return false;
  try {
    queue_.emplace_back(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return false;
  }
  queuedBytes_ += bytes.size();
  wake_.notify_one();
  return true;
}

void StreamWriter::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  wake_.notify_one();
}

void StreamWriter::cancel() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    cancelled_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    wake_.notify_one();
  }
  if (input_)
    input_->cancel();
}

void StreamWriter::run() {
  platform::nameThisThread("stream-writer");
  for (;;) {
    std::vector<std::uint8_t> chunk;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || finished_; });
      if (queue_.empty() || cancelled_)
        break;
      chunk = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= chunk.size();
    }
    // A failure means ffmpeg has ended (or the stream was cancelled); its status reader reports it.
    if (!input_ || input_->write(chunk)) {
      std::lock_guard lock(mutex_);
      failed_ = true;
      queue_.clear();
      queuedBytes_ = 0;
      break;
    }
  }
  // End of input: ffmpeg flushes what it has, closes the connection and ends by itself.
  if (input_)
    input_->close();
}

} // namespace vp
