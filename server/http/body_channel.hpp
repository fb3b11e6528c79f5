#pragma once
// The bounded channel between a blocking task and an HTTP body, in either
// direction: an upload's frames travel to the program store through it, a
// produced program travels from its production to the reply. At most 8 items
// wait in it, which bounds the memory of one transfer.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "server/http/body.hpp"
#include "server/runtime/mpsc.hpp"
#include "support/error.hpp"

namespace http {

inline constexpr std::size_t kBodyChannelItems = 8;
inline constexpr std::size_t kBodyChunk = 65'536;

// The buffers of large request pieces, kept for the next piece. A piece is
// made on the connection's thread and let go on the thread that consumed it;
// a buffer of that size freed there tends to go back to the system, and the
// next one is faulted in and zeroed again, which cost more than the copy of
// its bytes. At most a few are kept (a few MiB), whatever the uploads.
inline constexpr std::size_t kRequestPiece = 256 * 1024;
// A string of `size` bytes whose content is left over from earlier use.
std::string piece_buffer(std::size_t size);
// Keeps the string for `piece_buffer` when it is of the pieces' size.
void recycle(std::string&& piece);

// A chunk of bytes, or the text of an I/O error.
using BodyItem = std::expected<std::string, std::string>;

struct BodyChannel {
  rt::mpsc::Sender<BodyItem> sender;
  rt::mpsc::Receiver<BodyItem> receiver;
};
BodyChannel body_channel();

// The reading side for the blocking pool: blocks its thread until a chunk, an
// error or the end arrives. Never call it on a worker of the runtime.
class Chunks {
 public:
  explicit Chunks(rt::mpsc::Receiver<BodyItem> receiver) : receiver_(std::move(receiver)) {}
  // The count read; 0 at the end of the data.
  support::Result<std::size_t> read(std::span<char> into);

 private:
  rt::mpsc::Receiver<BodyItem> receiver_;
  std::string current_;
  std::size_t offset_ = 0;
};

// The writing side for the blocking pool: gathers bytes into chunks of at
// least 64 KiB and sends each, blocking while the channel is full.
class Streamed {
 public:
  explicit Streamed(rt::mpsc::Sender<BodyItem> sender) : sender_(std::move(sender)) {}
  // Fails once the reading side is gone ("the app went away").
  support::Result<std::size_t> write(std::string_view bytes);
  support::Result<> flush();
  // Sends an error item, so the body ends cut off; false when the reader is gone.
  bool fail(std::string text);

 private:
  std::string buffer_;
  rt::mpsc::Sender<BodyItem> sender_;
};

// A reply body that reads a channel: each chunk item as body data, an error
// item ends it cut off, the end of the channel ends it.
std::shared_ptr<BodySource> channel_body(rt::mpsc::Receiver<BodyItem> receiver);

}  // namespace http
