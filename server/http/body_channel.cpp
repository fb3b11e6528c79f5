#include "server/http/body_channel.hpp"

#include <algorithm>
#include <cstring>

namespace http {

BodyChannel body_channel() {
  auto [sender, receiver] = rt::mpsc::channel<BodyItem>(kBodyChannelItems);
  return {std::move(sender), std::move(receiver)};
}

support::Result<std::size_t> Chunks::read(std::span<char> into) {
  while (offset_ == current_.size()) {
    auto item = receiver_.blocking_recv();
    if (!item) return 0;
    if (!*item) return support::fail(std::move(item->error()));
    current_ = std::move(**item);
    offset_ = 0;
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
