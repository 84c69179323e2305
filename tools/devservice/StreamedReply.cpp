/*
 * Sends a route's streamed body through the server library's content providers in one of four
 * forms: empty, cut at half its announced length, gzipped chunk by chunk with zlib, or plain with
 * its length announced. Every form draws bytes through one fill function, and each copy of it
 * keeps the request and its budget hold alive. Pieces are at most 64 KiB and are made only when
 * the library's provider asks for them.
 */
#include "tools/devservice/StreamedReply.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace vx::devservice {

bool acceptsGzip(const Request& request) {
  const auto value = request.header("Accept-Encoding");
  // Any occurrence of "gzip" in the header counts; quality values are not weighed.
  return value && value->find("gzip") != std::string::npos;
}

namespace {

constexpr std::size_t kStreamPiece = 64u << 10;

// A streamed body gzipped piece by piece as the client takes it.
struct GzipStream {
  z_stream zstream{};
  bool ready = false;
  std::size_t offset = 0;  // of the next uncompressed byte
  bool finished = false;
  GzipStream() {
    // windowBits 15+16 asks zlib for a gzip wrapper rather than a zlib one. If init fails, ready
    // stays false and the chunked provider ends the reply at its first call.
    ready = deflateInit2(&zstream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipStream() {
    if (ready) deflateEnd(&zstream);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
};

}  // namespace

void streamReply(std::shared_ptr<const Request> request, std::shared_ptr<BodyHold> hold, const Response& response,
                 bool truncate, httplib::Response& out) {
  const std::size_t size = response.streamedSize;
  // The body may be made from the request: it lives, and counts, as long as the reply does.
  const auto fill = [request, hold, make = response.streamedBody](std::size_t offset, char* to, std::size_t length) {
    make(offset, to, length);
  };
  if (size == 0 && !truncate) {
    out.set_content(std::string(), response.contentType);
    return;
  }
  if (truncate) {
    // Announces max(size, 2) bytes but sends only half of them: size 5 announces 5 and sends 2,
    // while size 0 announces 2 and sends 1 space. Bytes past size stay spaces, because fill is
    // asked for at most size - at of each piece.
    out.set_content_provider(std::max<std::size_t>(size, 2), response.contentType,
                             [fill, size](std::size_t, std::size_t, httplib::DataSink& sink) {
                               std::vector<char> piece(kStreamPiece);
                               const std::size_t half = std::max<std::size_t>(size, 2) / 2;
                               for (std::size_t at = 0; at < half;) {
                                 const std::size_t n = std::min(piece.size(), half - at);
                                 std::fill(piece.begin(), piece.end(), ' ');
                                 fill(at, piece.data(), std::min(n, size > at ? size - at : 0));
                                 if (!sink.write(piece.data(), n)) break;
                                 at += n;
                               }
                               return false;  // ends the connection short of the announced length
                             });
    return;
  }
  if (response.gzipIfAccepted && acceptsGzip(*request) && size > 0) {
    out.set_header("Content-Encoding", "gzip");
    out.set_header("Vary", "Accept-Encoding");
    auto gzip = std::make_shared<GzipStream>();
    // Each call compresses one piece of up to 64 KiB. Size 100000 gives 65536 bytes with
    // Z_NO_FLUSH, then 34464 with Z_FINISH. The loop keeps draining deflate while the output
    // buffer comes back full, or until Z_FINISH yields Z_STREAM_END, and only then is the sink
    // marked done.
    out.set_chunked_content_provider(response.contentType, [gzip, fill, size](std::size_t, httplib::DataSink& sink) {
      if (!gzip->ready) return false;
      std::vector<char> in(kStreamPiece);
      std::vector<char> compressed(kStreamPiece);
      const std::size_t n = std::min(in.size(), size - gzip->offset);
      fill(gzip->offset, in.data(), n);
      gzip->offset += n;
      const int flush = gzip->offset == size ? Z_FINISH : Z_NO_FLUSH;
      gzip->zstream.next_in = reinterpret_cast<Bytef*>(in.data());
      gzip->zstream.avail_in = static_cast<uInt>(n);
      int status = Z_OK;
      do {
        gzip->zstream.next_out = reinterpret_cast<Bytef*>(compressed.data());
        gzip->zstream.avail_out = static_cast<uInt>(compressed.size());
        status = deflate(&gzip->zstream, flush);
        const std::size_t produced = compressed.size() - gzip->zstream.avail_out;
        if (produced > 0 && !sink.write(compressed.data(), produced)) return false;
      } while (gzip->zstream.avail_out == 0 || (flush == Z_FINISH && status == Z_OK));
      if (flush == Z_FINISH) sink.done();
      return true;
    });
    return;
  }
  // The library asks for an offset and a length. Each answer sends at most 64 KiB, and the library
  // asks again for whatever is left.
  out.set_content_provider(size, response.contentType,
                           [fill](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::vector<char> piece(std::min(length, kStreamPiece));
                             fill(offset, piece.data(), piece.size());
                             return sink.write(piece.data(), piece.size());
                           });
}

}  // namespace vx::devservice
