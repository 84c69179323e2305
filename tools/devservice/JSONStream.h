// A JSON reply made while the client takes it, from pieces that stay where they are: text sent as
// it is (records kept as JSON, punctuation), strings written as JSON strings (escaped, bytes that
// are not UTF-8 shown as U+FFFD, exactly as dumpForReading writes them) and text made again on
// demand. A large body or a long list is never copied or escaped whole, so many clients reading
// large answers slowly hold no copies of them; the service keeps only what the pieces point to.
#pragma once

#include "tools/devservice/DevService.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vx::devservice {

class JSONStream {
 public:
  // Text sent as it is.
  void addText(std::string text);
  // Text sent as it is, kept alive by `owner`.
  void addText(std::shared_ptr<const void> owner, std::string_view text);
  // `text` as a JSON string (quotes included), kept alive by `owner`.
  void addString(std::shared_ptr<const void> owner, std::string_view text);
  // Text made by `make` each time it is needed (made once here to learn its size; it must give the
  // same text every time).
  void addMadeText(std::function<std::string()> make);

  // The length of the whole reply.
  std::size_t size() const { return size_; }
  // Writes `length` bytes of the reply from `offset` into `out`. Reading on from where the last
  // call ended costs only the bytes read; another offset starts again from the beginning.
  void fill(std::size_t offset, char* out, std::size_t length);

  // Makes `response` a 200 "application/json" reply streamed from `stream`.
  static void reply(Response& response, std::shared_ptr<JSONStream> stream);

 private:
  struct Piece {
    enum class Kind { text, string, made } kind = Kind::text;
    std::shared_ptr<const void> owner;
    std::string_view text;
    std::function<std::string()> make;
    std::size_t size = 0;  // bytes it writes
  };
  // Appends the next part of `piece` from `at` (a position in its source) to `out`; the new
  // position.
  static std::size_t produce(const Piece& piece, std::size_t at, std::string& out);
  // Writes the next `length` bytes into `out` (or passes over them when `out` is null); how many
  // were past the end.
  std::size_t advance(char* out, std::size_t length);

  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
  // Where the last fill ended: the piece, the position in its source, and bytes made but not yet
  // written.
  std::size_t cursor_ = 0;
  std::size_t piece_ = 0;
  std::size_t at_ = 0;
  std::string made_;
  std::size_t madeTaken_ = 0;
};

}  // namespace vx::devservice
