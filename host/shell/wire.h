#pragma once
// The command channel's wire form, both directions, in one place. One WebSocket per page; every binary
// message is [head length: 4 bytes, little-endian][head: JSON][body: raw bytes].
//
// Page to host:
//   text   {"secret": s}                          first message; anything else first closes the channel
//   text   {"id", "cmd", "args"}                  a command with named JSON arguments
//   text   {"ack": buffer}                        the page has applied the frame of that buffer it was sent
//   binary {"id", "cmd", "headers"} + body        a command with a raw body and request headers
//   binary {"buffer", "offset"} + bytes           bytes the page wrote into a page-written buffer; they
//                                                 precede the command that reads them
// Host to page:
//   text   {"id", "ok": true, "value"}            a command's result
//   text   {"id", "ok": false, "error"}           a command's rejection text
//   text   {"event", "payload"}                   an event
//   text   {"buffer", "size", "additionalData"}   a new shared buffer (plus "pageWrites": true when the page
//                                                 writes it: its bytes are sent before each command)
//   text   {"buffer", "closed": true}             the buffer's end
//   binary {"buffer", "ranges": [[offset, length], ...]} + the ranges' bytes one after the other
//                                                 one frame group: the page applies the ranges in order,
//                                                 then answers {"ack": buffer}; until then the host sends
//                                                 no other frame of that buffer. To a page that holds an
//                                                 earlier frame a group may carry only what changed since.
//   binary {"buffer", "ranges", "deflate": true} + the same bytes as one raw deflate stream
#include "command.h"
#include "services.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vp::wire {

// The rejection of a message that is not one of the forms above.
inline constexpr const char* INVALID_MESSAGE = "mensagem inválida no canal de comandos";

struct Call {
  Json id;
  Request request;
};
struct BufferWrite {
  std::uint32_t buffer = 0;
  std::size_t offset = 0;
  std::string_view bytes;
};
struct Ack {
  std::uint32_t buffer = 0;
};
// Answered with INVALID_MESSAGE under the id, when the message had a usable one.
struct Invalid {
  Json id;
};
// A message that is dropped without an answer (a malformed buffer write or acknowledgement).
struct Ignored {};

using FromPage = std::variant<Call, BufferWrite, Ack, Invalid, Ignored>;

// The secret of the first message, when it is the secret message.
std::optional<std::string> secretOf(std::string_view text);
FromPage decodeText(std::string_view text);
FromPage decodeBinary(std::string_view bytes);

// JSON as the channel sends it: text that is not valid UTF-8 is replaced rather than failing the message.
std::string serialise(const Json& value);
std::string result(const Json& id, const CommandResult& result);
std::string event(const std::string& name, Json payload);
std::string bufferPosted(std::uint32_t buffer, std::size_t size, const std::string& tag, BufferFlow flow);
std::string bufferClosed(std::uint32_t buffer);
std::string ack(std::uint32_t buffer);
// Any binary message: the head, then the body.
std::string binary(const Json& head, const std::uint8_t* body, std::size_t length);
// One frame group of a buffer into `out` (its storage is reused): the ranges must lie inside `memory`.
void frameGroup(std::string& out, std::uint32_t buffer, const std::uint8_t* memory,
                std::span<const ByteRange> ranges);
// The same from bytes held elsewhere: each piece names where in the buffer its bytes go.
struct Piece {
  ByteRange at;
  const std::uint8_t* bytes = nullptr;
};
void frameGroup(std::string& out, std::uint32_t buffer, std::span<const Piece> pieces);
// A group whose bytes (those of `pieces`, in order) travel compressed as `deflated`.
void deflatedFrameGroup(std::string& out, std::uint32_t buffer, std::span<const Piece> pieces,
                        std::string_view deflated);

} // namespace vp::wire
