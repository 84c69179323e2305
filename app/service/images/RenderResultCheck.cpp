#include "app/service/images/RenderResultCheck.h"

#include "app/service/images/PostScriptCheck.h"
#include "app/service/images/SVGDocument.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

namespace Vexelworks::render {

namespace {

using Bytes = std::span<const std::uint8_t>;

std::string_view textOf(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

std::uint32_t bigEndian32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

bool whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }

// ---- PNG ----

// The image data of a PNG, inflated here as its IDAT chunks come, through a fixed window and never
// held: it must fill exactly `rows` rows of `rowBytes` bytes, each opening with a filter type 0-4,
// and the zlib stream must end there. Data that would inflate past the rows is refused at the
// first byte beyond them, so a bomb costs no more than the rows it claims to be.
class RowsInflater {
 public:
  RowsInflater(std::uint64_t rowBytes, std::uint64_t rows) : rowBytes_(rowBytes), expected_(rowBytes * rows) {
    ready_ = inflateInit(&stream_) == Z_OK;
  }
  ~RowsInflater() {
    if (ready_) inflateEnd(&stream_);
  }
  RowsInflater(const RowsInflater&) = delete;
  RowsInflater& operator=(const RowsInflater&) = delete;

  // One IDAT chunk's data; what is wrong, once something is.
  std::optional<std::string> feed(const std::uint8_t* data, std::size_t length) {
    if (!ready_) return "sent a PNG whose image data cannot be read";
    if (ended_) return "sent a PNG with image data after its image's end";
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(length);
    for (;;) {
      // Room for one byte past the rows at most: that byte is already too many.
      const std::uint64_t room = std::min<std::uint64_t>(window_.size(), expected_ - produced_ + 1);
      stream_.next_out = window_.data();
      stream_.avail_out = static_cast<uInt>(room);
      const int status = inflate(&stream_, Z_NO_FLUSH);
      const std::uint64_t made = room - stream_.avail_out;
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        return "sent a PNG whose image data is damaged";
      }
      if (produced_ + made > expected_) return "sent a PNG whose image data inflates beyond its rows";
      // Each row's first byte, its filter type, in what came now.
      while (nextFilter_ < produced_ + made) {
        if (window_[static_cast<std::size_t>(nextFilter_ - produced_)] > 4) {
          return "sent a PNG with a row of an unknown filter type";
        }
        nextFilter_ += rowBytes_;
      }
      produced_ += made;
      if (status == Z_STREAM_END) {
        ended_ = true;
        if (stream_.avail_in != 0) return "sent a PNG with image data after its image's end";
        return std::nullopt;
      }
      // All of this chunk read, and all it gave out taken: the next chunk goes on.
      if (stream_.avail_in == 0 && stream_.avail_out != 0) return std::nullopt;
      if (status == Z_BUF_ERROR && stream_.avail_out != 0) return "sent a PNG whose image data is damaged";
    }
  }

  // After the last chunk: whether the stream ended, exactly at the rows' end.
  std::optional<std::string> finish() const {
    if (!ended_ || produced_ != expected_) return "sent a PNG whose image data ends short of its rows";
    return std::nullopt;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
  std::uint64_t rowBytes_;
  std::uint64_t expected_;
  std::uint64_t produced_ = 0;
  std::uint64_t nextFilter_ = 0;
  std::array<std::uint8_t, 32 * 1024> window_{};
};

std::optional<std::string> checkPNG(Bytes bytes, int width, int height) {
  static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), bytes.begin())) {
    return "sent a PNG that is no PNG";
  }
  if (width < 1 || height < 1) return "sent a PNG for no size";
  std::size_t at = kSignature.size();
  std::optional<RowsInflater> rows;
  bool data = false;
  bool ended = false;
  while (at < bytes.size()) {
    if (ended) return "sent a PNG with bytes after its end";
    if (bytes.size() - at < 12) return "sent a PNG cut short";
    const std::uint32_t length = bigEndian32(bytes.data() + at);
    if (length > 0x7fffffffu || length > bytes.size() - at - 12) return "sent a PNG cut short";
    const std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    const std::uint8_t* body = bytes.data() + at + 8;
    const auto crc = static_cast<std::uint32_t>(crc32(0, bytes.data() + at + 4, length + 4));
    if (crc != bigEndian32(body + length)) return "sent a PNG whose " + std::string(type) + " chunk is damaged";
    if (!rows) {
      if (type != "IHDR" || length != 13) return "sent a PNG without its header";
      const std::uint32_t wide = bigEndian32(body);
      const std::uint32_t high = bigEndian32(body + 4);
      if (wide != static_cast<std::uint32_t>(width) || high != static_cast<std::uint32_t>(height)) {
        return "sent a PNG of " + std::to_string(wide) + " x " + std::to_string(high) + " pixels for " +
               std::to_string(width) + " x " + std::to_string(height);
      }
      // A drawing's PNG (cairo's): eight bits, RGB or RGBA, deflate, no interlacing.
      const std::uint8_t depth = body[8];
      const std::uint8_t colour = body[9];
      if (depth != 8 || (colour != 2 && colour != 6) || body[10] != 0 || body[11] != 0 || body[12] != 0) {
        return "sent a PNG of another form than a drawing's";
      }
      const std::uint64_t pixelBytes = colour == 6 ? 4 : 3;
      rows.emplace(1 + pixelBytes * wide, high);
    } else if (type == "IDAT") {
      if (auto wrong = rows->feed(body, length)) return wrong;
      data = true;
    } else if (type == "bKGD" && !data && length <= 6) {
      // cairo names a background colour.
    } else if (type == "IEND") {
      if (!data || length != 0) return "sent a PNG without its pixels";
      if (auto wrong = rows->finish()) return wrong;
      ended = true;
    } else {
      return "sent a PNG with a chunk a drawing has not (" + std::string(type) + ")";
    }
    at += 12 + std::size_t{length};
  }
  if (!ended) return "sent a PNG cut short";
  return std::nullopt;
}

// ---- EPS ----

std::optional<std::string> checkEPS(Bytes bytes) {
  const std::string_view eps = textOf(bytes);
  if (eps.substr(0, 15) != "%!PS-Adobe-3.0 " || eps.find("EPSF-3.0") > eps.find('\n')) {
    return "sent an EPS that is no EPS";
  }
  std::size_t end = eps.size();
  while (end > 0 && whitespace(eps[end - 1])) --end;
  if (end < 5 || eps.substr(end - 5, 5) != "%%EOF") return "sent an EPS without its end";
  // The bounding box of its header, or, deferred there, of its trailer.
  constexpr std::string_view kBox = "%%BoundingBox:";
  std::size_t box = eps.find(kBox);
  if (box != std::string_view::npos &&
      eps.substr(box + kBox.size()).substr(0, 8).find("(atend)") != std::string_view::npos) {
    box = eps.find(kBox, box + kBox.size());
  }
  if (box == std::string_view::npos) return "sent an EPS without its bounding box";
  const std::size_t lineEnd = eps.find_first_of("\r\n", box);
  const std::string line(eps.substr(
      box + kBox.size(), lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - box - kBox.size()));
  long corners[4] = {};
  int used = 0;
  if (std::sscanf(line.c_str(), " %ld %ld %ld %ld%n", &corners[0], &corners[1], &corners[2], &corners[3], &used) != 4 ||
      line.find_first_not_of(" \t", static_cast<std::size_t>(used)) != std::string::npos) {
    return "sent an EPS whose bounding box is no box";
  }
  const auto most = static_cast<long>(std::ceil(SVGDocument::kMaxPageEdge)) + 1;
  const auto within = [&](long from, long to) { return from >= 0 && from <= to && to - from <= most && to <= most; };
  if (!within(corners[0], corners[2]) || !within(corners[1], corners[3])) {
    return "sent an EPS whose bounding box is no page of a drawing";
  }
  // And, being a program, only what the drawing writes, read as an interpreter reads it.
  return wrongPostScript(bytes);
}

}  // namespace

std::optional<std::string> wrongPNG(Bytes bytes, int width, int height) { return checkPNG(bytes, width, height); }
std::optional<std::string> wrongEPS(Bytes bytes) { return checkEPS(bytes); }

std::optional<std::string> wrongResult(JobKind kind, int width, int height, Bytes bytes, Bytes artwork) {
  switch (kind) {
    case JobKind::png:
      return wrongPNG(bytes, width, height);
    case JobKind::pdf:
      return wrongPDF(bytes, artwork);
    case JobKind::eps:
      return wrongEPS(bytes);
    default:
      return std::nullopt;
  }
}

}  // namespace Vexelworks::render
