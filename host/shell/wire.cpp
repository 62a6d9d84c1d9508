/*
 * Converts between the channel's raw messages and typed values, and keeps no state between calls.
 * The decoders turn malformed input into Invalid, Ignored or an empty optional, since parsing is
 * told not to throw. Outgoing JSON goes through serialise, and the binary builders put a length
 * word and a JSON head before the body. A BufferWrite only views the incoming bytes, so it must be
 * used before they are released; a Call owns its data.
 */
#include "shell/wire.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vp::wire {

namespace {

// The message's id, when it has a usable one: results name it so the page can match them.
Json idOf(const Json& m) {
  if (!m.is_object())
    return nullptr;
  auto it = m.find("id");
  // Null doubles as "no usable id": a missing id and one that is an object, array or boolean all
  // give it, and the decoders test for null alone.
  return it != m.end() && (it->is_number() || it->is_string()) ? *it : Json(nullptr);
}

std::optional<std::uint32_t> bufferIdOf(const Json& m, const char* key) {
  auto it = m.find(key);
  // The range is checked on the 64-bit value before narrowing: 4294967296 would otherwise become 0
  // and name another buffer. Negative numbers, fractions and strings are refused too.
  if (it == m.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu)
    return std::nullopt;
  return it->get<std::uint32_t>();
}

// Writes the lowest byte first whatever the machine's own order: 300 becomes 2C 01 00 00. The text
// must already reach to at + 4.
void putLength(std::string& out, std::size_t at, std::uint32_t n) {
  for (int i = 0; i < 4; ++i)
    out[at + i] = static_cast<char>((n >> (8 * i)) & 0xff);
}

// Changes ASCII letters only and ignores the locale, so "Content-Type" becomes "content-type" on
// any system and UTF-8 bytes stay as they are.
std::string lowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return s;
}

} // namespace

std::optional<std::string> secretOf(std::string_view text) {
  // With the last argument false, bad JSON gives a discarded value instead of an exception. That
  // value is not an object, so the test below covers it.
  Json first = Json::parse(text, nullptr, false);
  auto secret = first.is_object() ? first.find("secret") : first.end();
  if (!first.is_object() || secret == first.end() || !secret->is_string())
    return std::nullopt;
  return secret->get<std::string>();
}

FromPage decodeText(std::string_view text) {
  Json m = Json::parse(text, nullptr, false);
  // The "ack" key decides first: a message that also has "cmd" is still taken as an
  // acknowledgement.
  if (m.is_object() && m.contains("ack")) {
    auto buffer = bufferIdOf(m, "ack");
    if (!buffer)
      return Ignored{};
    return Ack{*buffer};
  }
  Json id = idOf(m);
  auto cmd = m.is_object() ? m.find("cmd") : m.end();
  // The null id is tested first. A message that is not an object has no id, so cmd is not
  // dereferenced for it.
  if (id.is_null() || cmd == m.end() || !cmd->is_string())
    return Invalid{id};
  Call call{id, {}};
  call.request.name = cmd->get<std::string>();
  auto args = m.find("args");
  // Missing arguments become an empty object, while an explicit null is kept as null.
  call.request.args = args == m.end() ? Json::object() : std::move(*args);
  return call;
}

FromPage decodeBinary(std::string_view bytes) {
  std::uint32_t headLength = 0;
  Json head;
  if (bytes.size() >= 4) {
    // The bytes 0C 00 00 00 give 12: the head is then bytes 4 to 15 and the body starts at 16. The
    // cast to unsigned char keeps a byte of 0x80 or more from being sign-extended.
    for (int i = 0; i < 4; ++i)
      headLength |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    // Written as a subtraction because 4 + headLength is 32-bit arithmetic and would wrap for a
    // length near the maximum.
    if (headLength <= bytes.size() - 4)
      head = Json::parse(bytes.substr(4, headLength), nullptr, false);
  }
  // A message under 4 bytes, a head longer than the message and bad JSON all arrive here without
  // an object, so there is no id to answer under.
  if (!head.is_object())
    return Invalid{nullptr};
  std::string_view body = bytes.substr(4 + headLength);

  if (head.contains("buffer")) {
    auto buffer = bufferIdOf(head, "buffer");
    auto offset = head.find("offset");
    // A missing offset means 0. One that is present but negative, fractional or not a number drops
    // the whole write.
    if (!buffer || (offset != head.end() && !offset->is_number_unsigned()))
      return Ignored{};
    return BufferWrite{*buffer, offset == head.end() ? 0 : offset->get<std::size_t>(), body};
  }

  Json id = idOf(head);
  auto cmd = head.find("cmd");
  if (id.is_null() || cmd == head.end() || !cmd->is_string())
    return Invalid{id};
  Call call{id, {}};
  call.request.name = cmd->get<std::string>();
  call.request.args = nullptr;
  // The body is copied, so the request does not depend on the receive buffer.
  call.request.body.emplace(body.begin(), body.end());
  if (auto headers = head.find("headers"); headers != head.end() && headers->is_object()) {
    // Header values that are not strings are skipped. Names that differ only in case share one
    // entry, and the last one read stays.
    for (auto& [k, v] : headers->items())
      if (v.is_string())
        call.request.headers[lowerCase(k)] = v.get<std::string>();
  }
  return call;
}

std::string serialise(const Json& value) {
  // Without the replace handler, dump throws on text that is not valid UTF-8, such as a window
  // title or system error. The -1 keeps the output on one line.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string result(const Json& id, const CommandResult& r) {
  return serialise(r.ok() ? Json{{"id", id}, {"ok", true}, {"value", r.json()}}
                          : Json{{"id", id}, {"ok", false}, {"error", r.error()}});
}

std::string event(const std::string& name, Json payload) {
  return serialise(Json{{"event", name}, {"payload", std::move(payload)}});
}

std::string bufferPosted(std::uint32_t buffer, std::size_t size, const std::string& tag, BufferFlow flow) {
  Json m{{"buffer", buffer}, {"size", size}, {"additionalData", Json{{"velko", tag}}}};
  if (flow == BufferFlow::ToHost)
    m["pageWrites"] = true;
  return serialise(m);
}

std::string bufferClosed(std::uint32_t buffer) {
  return serialise(Json{{"buffer", buffer}, {"closed", true}});
}

std::string ack(std::uint32_t buffer) {
  return serialise(Json{{"ack", buffer}});
}

std::string binary(const Json& head, const std::uint8_t* body, std::size_t length) {
  std::string h = serialise(head);
  std::string out;
  // Sized once, then filled in place: a 14-byte head and a 10-byte body make 28 bytes, with the
  // head at 4 and the body at 18.
  out.resize(4 + h.size() + length);
  putLength(out, 0, static_cast<std::uint32_t>(h.size()));
  std::memcpy(out.data() + 4, h.data(), h.size());
  // An empty body may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (length)
    std::memcpy(out.data() + 4 + h.size(), body, length);
  return out;
}

namespace {

// Writes a frame group's length word and head into `out`, sized for `body` bytes after it; returns where the
// body goes.
std::size_t groupHead(std::string& out, std::uint32_t buffer, std::span<const Piece> pieces, bool deflated,
                      std::size_t body) {
  Json list = Json::array();
  // Pieces of 32 bytes at 0 and 100 bytes at 4096 give [[0,32],[4096,100]]. The list keeps the
  // order of the pieces, which must match the order of the body's bytes.
  for (const auto& p : pieces)
    list.push_back(Json::array({p.at.offset, p.at.length}));
  Json head{{"buffer", buffer}, {"ranges", std::move(list)}};
  if (deflated)
    head["deflate"] = true;
  std::string h = serialise(head);
  // resize keeps the storage when the group is no larger than the last one, so steady frames allocate
  // nothing.
  out.resize(4 + h.size() + body);
  putLength(out, 0, static_cast<std::uint32_t>(h.size()));
  std::memcpy(out.data() + 4, h.data(), h.size());
  return 4 + h.size();
}

} // namespace

void frameGroup(std::string& out, std::uint32_t buffer, std::span<const Piece> pieces) {
  // The total is needed before anything is written, because groupHead sizes the whole message at
  // once.
  std::size_t total = 0;
  for (const auto& p : pieces)
    total += p.at.length;
  std::size_t at = groupHead(out, buffer, pieces, false, total);
  for (const auto& p : pieces) {
    std::memcpy(out.data() + at, p.bytes, p.at.length);
    // Bytes are packed without gaps: the position advances by each piece's length, and the buffer
    // offsets appear only in the head.
    at += p.at.length;
  }
}

void deflatedFrameGroup(std::string& out, std::uint32_t buffer, std::span<const Piece> pieces,
                        std::string_view deflated) {
  // The ranges keep their uncompressed lengths, while the message is sized for the compressed
  // bytes, so the lengths apply only after inflating.
  std::size_t at = groupHead(out, buffer, pieces, true, deflated.size());
  std::memcpy(out.data() + at, deflated.data(), deflated.size());
}

void frameGroup(std::string& out, std::uint32_t buffer, const std::uint8_t* memory,
                std::span<const ByteRange> ranges) {
  std::vector<Piece> pieces;
  pieces.reserve(ranges.size());
  for (const auto& r : ranges)
    pieces.push_back({r, memory + r.offset});
  frameGroup(out, buffer, pieces);
}

} // namespace vp::wire
