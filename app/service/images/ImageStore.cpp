/*
 * Downloads icon artwork, caches it and makes the export forms from it. A DownloadOperation
 * fetches one icon's SVG URL and treats any status other than 200 as a failure. didDownload stores
 * the SVG on a worker thread, along with a PDF converted from it (empty when the artwork cannot be
 * drawn), then notifies subscribers. That stored PDF records whether the artwork draws: image and
 * imageOrError refuse artwork whose stored PDF is empty, and storedPageRefusal converts again to
 * report why. Colours other than black go through a recoloured copy of the SVG rather than the
 * cached PDF.
 */
#include "app/service/images/ImageStore.h"

#include "app/service/images/SVGRecolor.h"
#include "app/service/Logger.h"

#include "platform/foundation/DispatchQueue.h"

#include <cstdio>

namespace Vexelworks {

// ---------------------------------------------------------------------------------------------
// DownloadOperation

DownloadOperation::DownloadOperation(std::shared_ptr<const Icon> icon, vx::URL url,
                                     std::shared_ptr<vx::URLSession> session)
    : icon_(std::move(icon)), url_(std::move(url)), session_(std::move(session)) {}

std::shared_ptr<vx::URLSessionDataTask> DownloadOperation::task() const {
  std::lock_guard lock(mutex_);
  return task_;
}

// An operation cancelled before it starts makes no request.
void DownloadOperation::start() {
  if (isCancelled()) {
    finishCancelled();
    return;
  }
  setExecuting(true);
  // The task's completion keeps the operation alive until it has finished.
  auto self = std::static_pointer_cast<DownloadOperation>(shared_from_this());
  auto task = session_->dataTask(
      vx::URLRequest(url_), [self](std::vector<std::uint8_t> data, std::optional<vx::HTTPURLResponse> response,
                                   std::optional<vx::Error> error) {
        // The body is kept only when the transport reported no error.
        std::optional<Bytes> body;
        if (!error) body = std::move(data);
        if (response && response->statusCode != 200) {
          const std::string message = "[" + std::to_string(response->statusCode) + "] " + self->url_.string();
          // Fixed call site: the download log line has always been reported from here.
          log(message, "DEBUG", "start()", "ImageStore", 169);
          // An error page is not artwork: the download failed.
          body.reset();
          // A transport error takes precedence. A non-200 answer without one gets an error
          // carrying the status: a 404 gives code 404 and "HTTP status 404".
          if (!error) {
            error = vx::Error(kImageStoreErrorDomain, response->statusCode,
                              "HTTP status " + std::to_string(response->statusCode));
          }
        }
        // The completion runs before the operation is marked finished, still on the session's
        // thread.
        if (self->completion_) self->completion_(self->icon_, std::move(body), error);
        self->setExecuting(false);
        self->setFinished(true);
      });
  {
    std::lock_guard lock(mutex_);
    // Stored under the lock so task() can be read from other threads while the request runs.
    task_ = task;
  }
  task->resume();
}

// ---------------------------------------------------------------------------------------------
// ImageStore

// ---------------------------------------------------------------------------------------------
// IconImage

std::optional<Bitmap> IconImage::render(int pixels) const {
  // The shared bitmap is copied, so the caller owns pixels no other render shares; none when
  // rendering failed.
  auto bitmap = renderShared(pixels);
  if (!bitmap.ok()) return std::nullopt;
  return bitmap->copy();
}

void IconImage::renderAsync(int pixels, std::function<void(vx::Result<SharedBitmap>)> completion) const {
  // The same pixel count is used for width and height, and the completion gets either the bitmap
  // or the worker's error.
  pool_->submit(render::JobKind::bitmap, svg_, pixels, pixels,
                [completion = std::move(completion)](vx::Result<RenderOutput> output) {
                  if (!output.ok()) {
                    completion(output.error());
                  } else {
                    completion(std::move(output->bitmap));
                  }
                });
}

Bytes IconImage::pngData(int pixels) const {
  auto png = pngDataOrError(pixels);
  // A failed encode gives empty bytes with no reason; pngDataOrError keeps the reason.
  return png.ok() ? std::move(*png) : Bytes{};
}

// ---------------------------------------------------------------------------------------------
// ImageStore

std::shared_ptr<ImageStore> ImageStore::make(std::shared_ptr<RenderPool> pool) {
  return std::make_shared<ImageStore>(std::move(pool));
}

// Each cache has its own cost limit, and the PDF converter uses the same render pool as the
// images.
ImageStore::ImageStore(std::shared_ptr<RenderPool> pool)
    : svgCache_(kSVGCacheCostLimit),
      pdfCache_(kPDFCacheCostLimit),
      epsCache_(kEPSCacheCostLimit),
      downloadQueue_("ImageStore.download"),
      downloadSession_(vx::URLSession::make(vx::URLSessionConfiguration::defaultConfiguration())),
      pool_(std::move(pool)),
      pdfConverter_(pool_) {}

void ImageStore::addHandler(ChangeHandler handler) {
  std::lock_guard lock(handlersMutex_);
  handlers_.push_back(std::move(handler));
}

std::size_t ImageStore::handlerCount() const {
  std::lock_guard lock(handlersMutex_);
  return handlers_.size();
}

void ImageStore::handle(const Action&) {}

void ImageStore::notify(const ImageStoreChange& change) {
  std::vector<ChangeHandler> handlers;
  {
    std::lock_guard lock(handlersMutex_);
    handlers = handlers_;
  }
  for (auto& handler : handlers) {
    // Each handler is called in its own main-queue block, from a copy taken under the lock.
    vx::DispatchQueue::main()->async([handler = std::move(handler), change] { handler(change); });
  }
}

std::shared_ptr<DownloadOperation> ImageStore::makeDownloadOperation(std::shared_ptr<const Icon> icon) {
  auto url = icon->svgURL;
  return std::make_shared<DownloadOperation>(std::move(icon), std::move(url), downloadSession_);
}

void ImageStore::fetch(std::shared_ptr<const Icon> icon, Completion completion) {
  auto operation = makeDownloadOperation(std::move(icon));
  // Unlike a bare download operation, fetch passes its completion on, to run on the main queue
  // once the artwork is cached.
  operation->setDownloadCompletionBlock(didDownloadBlock(operation, std::move(completion)));
  downloadQueue_.addOperation(operation);
}

DownloadOperation::CompletionBlock ImageStore::didDownloadBlock(const std::shared_ptr<DownloadOperation>& operation,
                                                                Completion completion) {
  // Both are held weakly, so a download that completes after the store or its operation is gone
  // changes no cache.
  std::weak_ptr<ImageStore> store = weak_from_this();
  std::weak_ptr<DownloadOperation> weakOperation = operation;
  return [store, weakOperation, completion = std::move(completion)](
             std::shared_ptr<const Icon> icon, std::optional<Bytes> body, std::optional<vx::Error> error) {
    didDownload(store, weakOperation, icon, std::move(body), error, completion);
  };
}

void ImageStore::didDownload(const std::weak_ptr<ImageStore>& weakStore,
                             const std::weak_ptr<DownloadOperation>& operation, const std::shared_ptr<const Icon>& icon,
                             std::optional<Bytes> body, const std::optional<vx::Error>& error, Completion completion) {
  auto store = weakStore.lock();
  // Any of these ends the download with a printed line that names the icon and the error ("nil"
  // when there is none): no cache entry, no notification, and the completion is not called.
  if (operation.expired() || !store || !body) {
    const std::string line =
        "ERROR LOADING SVG FOR ICON " + icon->id + " " + (error ? error->description : std::string("nil")) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return;
  }
  vx::DispatchQueue::global()->async(
      [store, icon, body = std::move(*body), completion = std::move(completion)]() mutable {
        // The cache keeps the artwork as downloaded; colour is applied when the data is read.
        store->svgCache_.setObject(icon->id, body);
        // Kept to itself (whether the artwork draws): made by the shared workers, like a cell, so a
        // load starts no worker. An export's page is made again by a worker of the artwork's own.
        auto pdf = store->pdfConverter_.convertToKeep(body);
        // Stored even when empty: an empty PDF is how later calls tell artwork that cannot be
        // drawn from artwork not yet loaded.
        store->pdfCache_.setObject(icon->id, std::move(pdf));
        store->notify(ImageStoreChange::loadedImage(icon));
        // The caller's completion runs last, on the main queue, after both caches hold the artwork
        // and the change has been posted.
        if (completion) vx::DispatchQueue::main()->async(std::move(completion));
      });
}

std::optional<Bytes> ImageStore::svgData(const Icon& icon, const Color& color) const {
  auto svg = svgCache_.object(icon.id);
  if (!svg) return std::nullopt;
  // Black artwork is served as stored; any other colour gets a recoloured copy made on every call.
  if (isArtworkBlack(color)) return svg;
  return recoloredSVG(*svg, color);
}

std::optional<Bytes> ImageStore::pdfData(const Icon& icon, const Color& color) const {
  // Black reads the cached PDF, which may be empty; other colours convert the recoloured SVG on
  // every call.
  if (isArtworkBlack(color)) return pdfCache_.object(icon.id);
  const auto svg = svgData(icon, color);
  if (!svg) return std::nullopt;
  return pdfConverter_.convert(*svg);
}

std::optional<Bytes> ImageStore::epsData(const Icon& icon) const { return epsCache_.object(icon.id); }

std::optional<IconImage> ImageStore::image(const Icon& icon, double size, const Color& color) const {
  // The PDF stored with the artwork says whether a worker could read and draw it: an empty one
  // means it could not, in any colour (recolouring changes paint, not what is readable). Nothing
  // is parsed here; the image draws from the SVG in a worker, sharp at any pixel size.
  const auto pdf = pdfCache_.object(icon.id);
  // For black, a missing or empty stored PDF means no image; for other colours only an empty one
  // blocks, and a missing one falls through to the SVG check below.
  if (isArtworkBlack(color) && (!pdf || pdf->empty())) return std::nullopt;
  if (pdf && pdf->empty()) return std::nullopt;
  auto svg = svgData(icon, color);
  if (!svg) return std::nullopt;
  return IconImage(std::make_shared<const Bytes>(std::move(*svg)), size, pool_);
}

namespace {

vx::Error notLoaded(const Icon& icon) {
  return vx::Error(kImageStoreErrorDomain, kImageStoreArtworkNotLoaded,
                   "The artwork of icon " + icon.id + " is not loaded.");
}

vx::Error notRecolourable(const Icon& icon) {
  return vx::Error(kImageStoreErrorDomain, kImageStoreArtworkNotRecolourable,
                   "The artwork of icon " + icon.id + " cannot be recoloured.");
}

}  // namespace

// Cases in order: no stored PDF means not loaded; a non-empty one means no refusal; an empty one
// is converted again, giving the converter's own error or, when that now succeeds, a generic
// drawing-failed error.
std::optional<vx::Error> ImageStore::storedPageRefusal(const Icon& icon) const {
  const auto pdf = pdfCache_.object(icon.id);
  if (!pdf) return notLoaded(icon);
  if (!pdf->empty()) return std::nullopt;
  // An empty PDF was stored because the artwork could not be converted: read it again for why.
  const auto svg = svgCache_.object(icon.id);
  if (!svg) return notLoaded(icon);
  const auto again = pdfConverter_.convertOrError(*svg);
  if (!again.ok()) return again.error();
  return vx::Error(kSVGDocumentErrorDomain, kSVGDocumentDrawingFailed,
                   "The artwork of icon " + icon.id + " could not be converted when it was stored.");
}

vx::Result<Bytes> ImageStore::pdfDataOrError(const Icon& icon, const Color& color) const {
  if (isArtworkBlack(color)) {
    if (auto refused = storedPageRefusal(icon)) return *refused;
    const auto svg = svgCache_.object(icon.id);
    if (!svg) return notLoaded(icon);
    // The stored page stays in the application (the shared workers made it): what leaves it is
    // drawn by a worker of the artwork's own.
    return pdfConverter_.convertOrError(*svg);
  }
  // Not loaded and not recolourable are kept apart: here the SVG is present but no recoloured copy
  // could be made.
  if (!svgCache_.object(icon.id)) return notLoaded(icon);
  const auto svg = svgData(icon, color);
  if (!svg) return notRecolourable(icon);
  return pdfConverter_.convertOrError(*svg);
}

vx::Result<IconImage> ImageStore::imageOrError(const Icon& icon, double size, const Color& color) const {
  if (isArtworkBlack(color)) {
    if (auto refused = storedPageRefusal(icon)) return *refused;
  }
  if (!svgCache_.object(icon.id)) return notLoaded(icon);
  auto svg = svgData(icon, color);
  if (!svg) return notRecolourable(icon);
  // Black artwork was already judged by its stored PDF; recoloured text has no stored verdict, so
  // a worker checks it here.
  if (!isArtworkBlack(color)) {
    // A worker reads the recoloured text once for the reason it cannot be drawn.
    const auto checked = pool_->check(*svg);
    if (!checked.ok()) return checked.error();
  }
  return IconImage(std::make_shared<const Bytes>(std::move(*svg)), size, pool_);
}

void ImageStore::clearCaches() {
  // Clears all three caches; every icon then counts as not loaded until it is downloaded again.
  pdfCache_.removeAllObjects();
  epsCache_.removeAllObjects();
  svgCache_.removeAllObjects();
}

}  // namespace Vexelworks
