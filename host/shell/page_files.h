#pragma once
// The page files stored brotli-compressed in the executable, and the runtime script the shell injects.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vp {

struct EmbeddedFile {
  const char* path; // as served, e.g. "/index.html"
  const unsigned char* compressed;
  std::size_t compressedSize;
  std::size_t originalSize;
};

// Defined by the build's generated source.
std::span<const EmbeddedFile> embeddedPageFiles();
std::string_view runtimeScriptSource();

// The page files, decompressed once when the application context is built; read-only afterwards, so safe
// from any thread.
class PageFiles {
public:
  struct File {
    std::string contentType;
    std::string bytes;
  };
  // Fails with a text naming the file whose stored bytes do not decompress.
  static std::variant<PageFiles, std::string> load(std::span<const EmbeddedFile> files = embeddedPageFiles());

  // nullptr for a path that is not a page file.
  const File* find(std::string_view path) const;
  std::size_t count() const { return files_.size(); }

private:
  std::map<std::string, File, std::less<>> files_;
};

// The content type for a served path, by its extension.
std::string_view contentTypeFor(std::string_view path);

} // namespace vp
