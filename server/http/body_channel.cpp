/*
 * Carries body bytes between blocking threads and coroutines through a bounded channel. Chunks
 * takes pieces out on a blocking thread, Streamed gathers bytes and sends them in, and ChannelBody
 * awaits the items for a reply. Emptied pieces return through recycle to one mutex-guarded pool,
 * from which piece_buffer draws. A producer has to call flush after its last write, or a rest
 * below 64 KiB is never sent.
 */
#include "server/http/body_channel.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace http {

namespace {

constexpr std::size_t kKeptPieces = 16;

struct Spares {
  std::mutex mutex;
  std::vector<std::string> kept;
};

Spares& spares() {
  static Spares s;
  return s;
}

}  // namespace

std::string piece_buffer(std::size_t size) {
  std::string out;
  if (size <= kRequestPiece) {
    auto& s = spares();
    std::lock_guard lock(s.mutex);
    if (!s.kept.empty()) {
      out = std::move(s.kept.back());
      s.kept.pop_back();
    }
  }
  // Only bytes beyond the old length are zeroed, so a reused buffer that is already long enough
  // costs no fill.
  out.resize(size);
  return out;
}

void recycle(std::string&& piece) {
  // The upper bound limits the pool to 16 buffers of 512 KiB, 8 MiB in all.
  if (piece.capacity() < kRequestPiece || piece.capacity() > 2 * kRequestPiece) return;
  // Declared before the lock, so a buffer that finds the pool full is freed after the mutex is
  // released.
  std::string kept = std::move(piece);
  auto& s = spares();
  std::lock_guard lock(s.mutex);
  if (s.kept.size() < kKeptPieces) s.kept.push_back(std::move(kept));
}

BodyChannel body_channel() {
  auto [sender, receiver] = rt::mpsc::channel<BodyItem>(kBodyChannelItems);
  return {std::move(sender), std::move(receiver)};
}

support::Result<std::size_t> Chunks::read(std::span<char> into) {
  // Loops past empty pieces, because a count of 0 would tell the caller that the data ended.
  while (offset_ == current_.size()) {
    recycle(std::move(current_));
    // recycle leaves a piece of unsuitable size untouched; without this its bytes would be read
    // again from offset 0.
    current_.clear();
    offset_ = 0;
    auto item = receiver_.blocking_recv();
    if (!item) return 0;
    if (!*item) return support::fail(std::move(item->error()));
    current_ = std::move(**item);
  }
  std::size_t n = std::min(into.size(), current_.size() - offset_);
  std::memcpy(into.data(), current_.data() + offset_, n);
  offset_ += n;
  return n;
}

support::Result<std::size_t> Streamed::write(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= kBodyChunk) {
    if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
  }
  return bytes.size();
}

support::Result<> Streamed::flush() {
  if (buffer_.empty()) return {};
  std::string chunk = std::exchange(buffer_, std::string());
  if (!sender_.blocking_send(BodyItem(std::move(chunk)))) return support::fail("the app went away");
  return {};
}

bool Streamed::fail(std::string text) {
  return sender_.blocking_send(BodyItem(std::unexpected(std::move(text)))).has_value();
}

namespace {

class ChannelBody final : public BodySource {
 public:
  explicit ChannelBody(rt::mpsc::Receiver<BodyItem> receiver) : receiver_(std::move(receiver)) {}
  boost::asio::awaitable<Piece> next() override {
    for (;;) {
      auto item = co_await receiver_.recv();
      if (!item) co_return std::nullopt;
      if (!*item) co_return std::unexpected(std::move(item->error()));
      // An empty item is skipped, as a Piece must not be empty.
      if (!(*item)->empty()) co_return std::move(**item);
    }
  }

 private:
  rt::mpsc::Receiver<BodyItem> receiver_;
};

}  // namespace

std::shared_ptr<BodySource> channel_body(rt::mpsc::Receiver<BodyItem> receiver) {
  return std::make_shared<ChannelBody>(std::move(receiver));
}

}  // namespace http
