#pragma once
// Native screen and window capture: the list of capturable monitors and windows with their thumbnails, and
// the one capture session that writes NV12 frames into the shared buffer tagged `tela`.
#include "command.h"
#include "json.h"
#include "platform/capture.h"
#include "services.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

struct SwsContext;

namespace vp {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The part of a w × h picture that is used: even sides, at least 2.
FrameSize cropSize(std::int64_t width, std::int64_t height);
// The frame size for a crop inside largura × altura: same aspect, never enlarged, even sides, at least 2.
FrameSize fitSize(FrameSize crop, std::uint32_t largura, std::uint32_t altura);

// Scales the top-left crop of a BGRA picture to the output size and converts it to NV12 (BT.709, studio
// range) with rows of exactly the output width. Rebuilt when the crop size changes.
class FrameConverter {
public:
  FrameConverter(FrameSize crop, FrameSize out);
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;
  ~FrameConverter();

  bool ready() const { return context_ != nullptr; }
  FrameSize crop() const { return crop_; }
  FrameSize out() const { return out_; }
  std::size_t frameBytes() const { return std::size_t(out_.width) * out_.height * 3 / 2; }
  // Scales and converts the top-left crop of the picture (at least the crop size) into the working planes.
  bool convert(const ImageView& picture);
  // Copies the last converted frame to dst as frameBytes() bytes with no row padding.
  void copyTo(std::uint8_t* dst) const;

private:
  std::uint8_t* aligned() const;

  FrameSize crop_;
  FrameSize out_;
  std::size_t pitch_ = 0;
  std::vector<std::uint8_t> planes_;
  SwsContext* context_ = nullptr;
};

// The thumbnail of a picture: 240 × 135, centred on black, JPEG quality 70 with 4:2:0 chroma, as a data URL;
// empty when it cannot be made.
std::string thumbnailDataUrl(const ImageView& picture);

// The id of a capture source split into its kind and handle; nullopt when it is not a valid id.
struct SourceId {
  std::string kind;
  std::int64_t handle = 0;
};
std::optional<SourceId> parseSourceId(const std::string& id);

class Tela {
public:
  Tela(Events& events, SharedBuffers& buffers,
       std::shared_ptr<CapturePlatform> platform = makeCapturePlatform());
  Tela(const Tela&) = delete;
  Tela& operator=(const Tela&) = delete;
  ~Tela();

  // The capture sources: monitors when tipo is exactly "screen", windows otherwise. Never fails; safe to
  // call from several threads at once.
  Json listar(const std::string& tipo, bool miniaturas);

  // Starts capturing the source; the slot capacity C, or the text to reject with.
  std::variant<std::uint64_t, std::string> iniciar(const std::string& id, std::uint32_t largura,
                                                   std::uint32_t altura, std::uint32_t fps, bool cursor);

  // Stops the current capture, if any, without any "tela:fim".
  void parar();

private:
  struct Session;

  Events& events_;
  SharedBuffers& buffers_;
  std::shared_ptr<CapturePlatform> platform_;
  std::mutex lock_;
  std::unique_ptr<Session> session_;
};

// tela_listar (async), tela_iniciar and tela_parar (main thread).
std::vector<Command> telaCommands(std::shared_ptr<Tela> tela);

} // namespace vp
