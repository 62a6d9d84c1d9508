// A host process that does nothing but record: it opens a recording in the folder given as its argument,
// prints the file, then takes chunks from standard input (a 4-byte little-endian length, then the bytes),
// hands each to the chunk command and prints "ok" once the command has answered.
#include "media.h"

#include <cstdio>
#include <iostream>

namespace {

struct Settings : vp::SettingsReader {
  vp::Json doc;
  vp::Json read(std::initializer_list<std::string_view> path) const override {
    const vp::Json* at = &doc;
    for (auto name : path) {
      if (!at->is_object() || !at->contains(std::string(name)))
        return nullptr;
      at = &(*at)[std::string(name)];
    }
    return *at;
  }
};

struct NoEvents : vp::Events {
  void emit(const std::string&, vp::Json) override {}
};

bool readExactly(std::uint8_t* into, std::size_t size) {
  return std::fread(into, 1, size, stdin) == size;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  Settings settings;
  settings.doc = {{"record", {{"folder", argv[1]}}}};
  NoEvents events;
  auto media = std::make_shared<vp::Media>(settings, events);
  vp::CommandHandler open, chunk;
  for (auto& c : vp::mediaCommands(media)) {
    if (c.name == "rec_open")
      open = c.handler;
    if (c.name == "rec_chunk")
      chunk = c.handler;
  }
  vp::CommandResult opened = open(vp::Request{"rec_open", {{"ext", "mkv"}}, std::nullopt, {}});
  if (!opened.ok())
    return 1;
  std::cout << opened.json()["file"].get<std::string>() << std::endl;
  std::string id = std::to_string(opened.json()["id"].get<std::uint32_t>());
  for (;;) {
    std::uint8_t head[4];
    if (!readExactly(head, 4))
      return 0;
    std::size_t size = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::size_t>(head[3]) << 24;
    std::vector<std::uint8_t> body(size);
    if (!readExactly(body.data(), size))
      return 0;
    vp::CommandResult r = chunk(vp::Request{"rec_chunk", nullptr, std::move(body), {{"x-id", id}}});
    std::cout << (r.ok() ? "ok" : r.error()) << std::endl;
  }
}
