#include "tools/devservice/JSONStream.h"

#include "platform/foundation/UTF8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace vx::devservice {

namespace {

// Bytes of source text made at a time.
constexpr std::size_t kWindow = 64u << 10;

bool isContinuation(std::string_view text, std::size_t at) {
  return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// True when the UTF-8 repair of the whole text never joins bytes on both sides of `at`: a byte
// that is no continuation byte always starts a character or a fault of its own, and a character
// takes at most three continuation bytes.
bool splitsCleanly(std::string_view text, std::size_t at) {
  if (at == 0 || at >= text.size() || !isContinuation(text, at)) return true;
  return at >= 3 && isContinuation(text, at - 1) && isContinuation(text, at - 2) && isContinuation(text, at - 3);
}

// `text` escaped as the inside of a JSON string, as dumpForReading writes it.
void appendEscaped(std::string_view text, std::string& out) {
  std::string string = utf8::isValid(text) ? std::string(text) : utf8::sanitized(text);
  const std::string dumped = nlohmann::json(std::move(string)).dump();
  out.append(dumped, 1, dumped.size() - 2);
}

}  // namespace

void JSONStream::addText(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  const std::string_view view(*owned);
  addText(std::move(owned), view);
}

void JSONStream::addText(std::shared_ptr<const void> owner, std::string_view text) {
  Piece piece;
  piece.kind = Piece::Kind::text;
  piece.owner = std::move(owner);
  piece.text = text;
  piece.size = text.size();
  size_ += piece.size;
  pieces_.push_back(std::move(piece));
}

void JSONStream::addString(std::shared_ptr<const void> owner, std::string_view text) {
  Piece piece;
  piece.kind = Piece::Kind::string;
  piece.owner = std::move(owner);
  piece.text = text;
  // Its size is what it makes, counted a window at a time.
  std::string scratch;
  for (std::size_t at = 0; at < text.size() + 2;) {
    scratch.clear();
    at = produce(piece, at, scratch);
    piece.size += scratch.size();
  }
  size_ += piece.size;
  pieces_.push_back(std::move(piece));
}

void JSONStream::addMadeText(std::function<std::string()> make) {
  Piece piece;
  piece.kind = Piece::Kind::made;
  piece.make = std::move(make);
  piece.size = piece.make().size();
  size_ += piece.size;
  pieces_.push_back(std::move(piece));
}

std::size_t JSONStream::produce(const Piece& piece, std::size_t at, std::string& out) {
  switch (piece.kind) {
    case Piece::Kind::made:
      out += piece.make();
      return 1;
    case Piece::Kind::text: {
      const std::size_t n = std::min(kWindow, piece.text.size() - at);
      out.append(piece.text.substr(at, n));
      return at + n;
    }
    case Piece::Kind::string:
      break;
  }
  if (at == 0 || at == piece.text.size() + 1) {
    out += '"';
    return at + 1;
  }
  const std::size_t from = at - 1;
  std::size_t to = std::min(piece.text.size(), from + kWindow);
  while (!splitsCleanly(piece.text, to)) ++to;
  appendEscaped(piece.text.substr(from, to - from), out);
  return to + 1;
}

void JSONStream::fill(std::size_t offset, char* out, std::size_t length) {
  if (offset != cursor_) {
    cursor_ = 0;
    piece_ = 0;
    at_ = 0;
    made_.clear();
    madeTaken_ = 0;
    advance(nullptr, offset);
  }
  // Only past the announced end, which the server never asks for, is anything left.
  if (const std::size_t left = advance(out, length); left > 0) std::memset(out + (length - left), ' ', left);
}

std::size_t JSONStream::advance(char* out, std::size_t length) {
  while (length > 0) {
    if (madeTaken_ == made_.size()) {
      made_.clear();
      madeTaken_ = 0;
      if (piece_ == pieces_.size()) break;
      const Piece& piece = pieces_[piece_];
      at_ = produce(piece, at_, made_);
      const std::size_t end = piece.kind == Piece::Kind::made     ? 1
                              : piece.kind == Piece::Kind::string ? piece.text.size() + 2
                                                                  : piece.text.size();
      if (at_ >= end) {
        ++piece_;
        at_ = 0;
      }
      continue;
    }
    const std::size_t n = std::min(length, made_.size() - madeTaken_);
    if (out != nullptr) {
      std::memcpy(out, made_.data() + madeTaken_, n);
      out += n;
    }
    madeTaken_ += n;
    cursor_ += n;
    length -= n;
  }
  return length;
}

void JSONStream::reply(Response& response, std::shared_ptr<JSONStream> stream) {
  response.status = 200;
  response.contentType = "application/json";
  response.body.clear();
  response.streamedSize = stream->size();
  response.streamedBody = [stream](std::size_t offset, char* out, std::size_t length) {
    stream->fill(offset, out, length);
  };
}

}  // namespace vx::devservice
