#include "app/service/export/Pasteboard.h"

#include "platform/foundation/FileSystem.h"

#include "app/service/Logger.h"

#include "platform/foundation/URL.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>

namespace Vexelworks {

namespace {

// Caps that keep "vx_<slug>_<id>_<hex>.<ext>" well below the 255 bytes a file name may have.
constexpr std::size_t kMaxSlugBytes = 120;
constexpr std::size_t kMaxIdBytes = 64;

void printLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string_view extensionFor(PasteboardType type) {
  switch (type) {
    case PasteboardType::svg:
      return "svg";
    case PasteboardType::pdf:
      return "pdf";
    case PasteboardType::png:
    case PasteboardType::auto_:
      return "png";
  }
  return "png";
}

// The folder the export folder is made in: $XDG_RUNTIME_DIR when it is a private folder of
// this user (as the desktop session makes it), else the temporary folder.
std::optional<std::filesystem::path> exportFolderParent() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    struct stat info {};
    if (::lstat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) == 0) {
      return std::filesystem::path(runtime);
    }
  }
  std::error_code error;
  auto directory = std::filesystem::temp_directory_path(error);
  if (error) return std::nullopt;
  return directory;
}

// True while `folder` is still the private folder we made: a real folder of ours, mode 0700.
bool isOurPrivateFolder(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 0777) == 0700;
}

// Export folders are named "vexelworks-export-<pid>-XXXXXX" and hold a lock file that their
// process keeps locked (flock) while it lives: a later start tells a folder whose process died
// (kill -9, a crash) from one a live instance uses by the lock, which the kernel lets go with the
// process whatever its end, and by the pid while the folder is too new to have its lock.
constexpr std::string_view kExportFolderPrefix = "vexelworks-export-";
constexpr const char* kOwnerLockName = ".owner";

// The export folders this process made, by the folder they were made in. Never destroyed, so
// the exit handler that removes them can always reach it.
// A forked child inherits the list but owns none of them: it makes its own and never removes
// its parent's.
struct ExportFolder {
  std::filesystem::path path;
  pid_t owner = 0;
  int lock = -1;  // the open lock file, locked while this process lives
};

struct ExportFolders {
  std::mutex lock;
  std::map<std::filesystem::path, ExportFolder> byParent;
  bool removalAtExitRegistered = false;
};

ExportFolders& exportFolders() {
  static auto* folders = new ExportFolders;
  return *folders;
}

// Opens and locks `folder`'s lock file: its descriptor, or -1 with errno set when the file cannot
// be opened or made (ENOENT: there is none) or another process holds the lock (EWOULDBLOCK).
int lockExportFolder(const std::filesystem::path& folder, bool create) {
  const auto path = folder / kOwnerLockName;
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return -1;
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;  // held elsewhere (EWOULDBLOCK), for the caller
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The pid in an export folder's name, or none when the name is not of that form.
std::optional<pid_t> ownerInName(std::string_view name) {
  if (!name.starts_with(kExportFolderPrefix)) return std::nullopt;
  name.remove_prefix(kExportFolderPrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10 || name.size() - dash - 1 != 6) return std::nullopt;
  long long pid = 0;
  for (const char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes the export folders in `parent` whose process has ended.
void removeAbandonedExportFoldersIn(const std::filesystem::path& parent) {
  std::error_code error;
  std::filesystem::directory_iterator entries(parent, error);
  if (error) return;
  for (const auto& entry : entries) {
    const auto name = entry.path().filename().string();
    const auto pid = ownerInName(name);
    if (!pid || *pid == ::getpid() || !isOurPrivateFolder(entry.path())) continue;
    // The lock decides when there is one: held means alive, whatever the pid says (the owner may
    // live in another pid namespace, or its pid may have been taken by an unrelated process).
    // Without one the folder is either being made or its owner died before it locked it: only
    // a pid that names no process tells the second case.
    const int lock = lockExportFolder(entry.path(), false);
    const bool hasLockFile = lock >= 0 || errno != ENOENT;
    const bool abandoned = lock >= 0 || (!hasLockFile && !processExists(*pid));
    if (abandoned) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
      if (!ignored) VX_LOG("DEBUG", "Removed the export folder of ended process " + std::to_string(*pid));
    }
    if (lock >= 0) ::close(lock);
  }
}

}  // namespace

std::optional<std::filesystem::path> exportFolder() {
  const auto parent = exportFolderParent();
  if (!parent) return std::nullopt;
  auto& folders = exportFolders();
  const std::lock_guard guard(folders.lock);
  if (const auto known = folders.byParent.find(*parent); known != folders.byParent.end()) {
    if (known->second.owner == ::getpid() && isOurPrivateFolder(known->second.path)) return known->second.path;
    // Removed, replaced or a parent process's: make a new one (a parent's lock stays its own).
    if (known->second.owner == ::getpid() && known->second.lock >= 0) ::close(known->second.lock);
    folders.byParent.erase(known);
  }
  // mkdtemp picks an unpredictable name and makes the folder 0700 in one step, failing rather
  // than following anything planted under that name.
  std::string pattern =
      (*parent / (std::string(kExportFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    VX_LOG("ERROR", "Could not make the export folder in " + parent->string() + ": " + std::strerror(errno));
    return std::nullopt;
  }
  const int lock = lockExportFolder(pattern, true);
  if (lock < 0) {
    VX_LOG("ERROR", "Could not lock the export folder " + pattern + ": " + std::strerror(errno));
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return std::nullopt;
  }
  if (!folders.removalAtExitRegistered) {
    folders.removalAtExitRegistered = std::atexit(removeExportFolders) == 0;
  }
  return folders.byParent.insert_or_assign(*parent, ExportFolder{pattern, ::getpid(), lock}).first->second.path;
}

void removeExportFolders() {
  auto& folders = exportFolders();
  const std::lock_guard guard(folders.lock);
  for (const auto& [parent, folder] : folders.byParent) {
    if (folder.owner != ::getpid()) continue;
    std::error_code ignored;
    // remove_all removes links, never what they point to.
    if (isOurPrivateFolder(folder.path)) std::filesystem::remove_all(folder.path, ignored);
    if (folder.lock >= 0) ::close(folder.lock);
  }
  folders.byParent.clear();
}

void removeAbandonedExportFolders() {
  std::set<std::filesystem::path> parents;
  if (const auto parent = exportFolderParent()) parents.insert(*parent);
  // Where exports went while no private runtime folder was set.
  std::error_code error;
  if (auto temporary = std::filesystem::temp_directory_path(error); !error) parents.insert(std::move(temporary));
  for (const auto& parent : parents) removeAbandonedExportFoldersIn(parent);
}

std::string cleanFileNameComponent(std::string_view text, std::size_t maxBytes) {
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    clean += (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) ? '_' : c;
  }
  for (auto at = clean.find(".."); at != std::string::npos; at = clean.find("..")) {
    clean[at] = '_';
  }
  if (clean.size() > maxBytes) {
    std::size_t cut = maxBytes;
    // Back up to the first byte of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
    clean.resize(cut);
  }
  return clean;
}

std::string fileURLText(const std::filesystem::path& path) {
  std::string text = "file://";
  const auto absolute = path.is_absolute() ? path : std::filesystem::absolute(path);
  for (const auto& part : absolute.relative_path()) {
    text += '/';
    text += vx::URL::percentEncode(part.string(), vx::PercentEncoding::PathSegment);
  }
  if (text == "file://") text += '/';
  return text;
}

bool writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  // The private folder alone keeps the file from other users; the file itself has the mode any
  // file the user makes has, so a copy dropped elsewhere is an ordinary file. No disk flush,
  // since the file only has to outlive this process's own crash.
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  const unsigned mode = 0666 & ~vx::fileCreationMask();
  return vx::writeFileAtomically(path, bytes, mode, vx::WriteDurability::unsynced).ok();
}

IconPasteboardItem::IconPasteboardItem(std::shared_ptr<const Icon> icon, std::shared_ptr<ImageStore> imageStore,
                                       Color color, PasteboardType type, double size)
    : icon_(std::move(icon)), imageStore_(std::move(imageStore)), color_(color), type_(type), size_(size) {}

std::vector<std::string_view> IconPasteboardItem::writableTypes() const {
  namespace T = PasteboardTypeIdentifier;
  switch (type_) {
    case PasteboardType::svg:
      return {T::svg, T::fileURL, T::utf8PlainText};
    case PasteboardType::pdf:
      return {T::pdf, T::fileURL};
    case PasteboardType::png:
      return {T::png, T::fileURL};
    case PasteboardType::auto_:
      // EPS only where the image store holds some: offering a type that answers nothing would
      // hand the receiver an empty file.
      if (hasEPSData()) return {T::pdf, T::svg, T::eps, T::png, T::fileURL, T::url, T::utf8PlainText};
      return {T::pdf, T::svg, T::png, T::fileURL, T::url, T::utf8PlainText};
  }
  return {};
}

bool IconPasteboardItem::hasEPSData() const {
  const auto eps = imageStore_->epsData(*icon_);
  return eps.has_value() && !eps->empty();
}

int IconPasteboardItem::pixelSize() const {
  if (!std::isfinite(size_) || size_ < 1) return 1;
  return static_cast<int>(std::lround(std::min(size_, 1.0e6)));
}

std::optional<Bytes> IconPasteboardItem::pngData() const {
  const auto image = imageStore_->imageOrError(*icon_, size_, color_);
  if (!image.ok()) {
    VX_LOG("ERROR", "Cannot export icon " + icon_->id + " as PNG: " + image.error().description);
    return std::nullopt;
  }
  auto png = image->pngDataOrError(pixelSize());
  if (!png.ok() || png->empty()) {
    VX_LOG("ERROR", "Cannot export icon " + icon_->id + " as PNG at " + std::to_string(pixelSize()) +
                        " pixels: " + (png.ok() ? std::string("no data") : png.error().description));
    return std::nullopt;
  }
  return std::move(*png);
}

std::optional<Bytes> IconPasteboardItem::pdfData() const {
  auto pdf = imageStore_->pdfDataOrError(*icon_, color_);
  // An empty PDF stands for artwork that could not be read: nothing to give.
  if (!pdf.ok() || pdf->empty()) {
    VX_LOG("ERROR", "Cannot export icon " + icon_->id +
                        " as PDF: " + (pdf.ok() ? std::string("no data") : pdf.error().description));
    return std::nullopt;
  }
  return std::move(*pdf);
}

std::optional<Bytes> IconPasteboardItem::svgData() const {
  auto svg = imageStore_->svgData(*icon_, color_);
  if (!svg) {
    VX_LOG("ERROR", "Cannot export icon " + icon_->id + " as SVG: the artwork is not loaded" +
                        (imageStore_->svgCache().object(icon_->id) ? " in a form that can be recoloured." : "."));
  }
  return svg;
}

std::optional<Bytes> IconPasteboardItem::pasteboardPropertyList(std::string_view type) const {
  namespace T = PasteboardTypeIdentifier;
  VX_LOG("DEBUG", "Providing data " + std::string(type));
  if (type == T::pdf) return pdfData();
  if (type == T::tiff) {
    // Never offered; receivers here take PNG.
    return std::nullopt;
  }
  if (type == T::png) return pngData();
  if (type == T::eps) {
    auto eps = imageStore_->epsData(*icon_);
    if (!eps || eps->empty()) return std::nullopt;
    return eps;
  }
  if (type == T::fileURL) {
    const auto path = writeTemporaryFile();
    if (!path) return std::nullopt;
    const auto url = fileURLText(*path);
    return Bytes(url.begin(), url.end());
  }
  if (type == T::url) {
    const auto& url = icon_->iconURL.string();
    return Bytes(url.begin(), url.end());
  }
  if (type == T::utf8PlainText || type == T::svg) return svgData();
  printLine("No handler found for " + std::string(type));
  return std::nullopt;
}

std::string IconPasteboardItem::fileBaseName() const {
  const auto slug = cleanFileNameComponent(icon_->termSlug, kMaxSlugBytes);
  const auto id = cleanFileNameComponent(icon_->id, kMaxIdBytes);
  const auto hex = color_.preferredHexString();
  if (slug.empty()) return "vx_" + id + "_" + hex;
  return "vx_" + slug + "_" + id + "_" + hex;
}

std::optional<std::pair<Bytes, std::string>> IconPasteboardItem::temporaryFileContents() const {
  std::optional<Bytes> data;
  switch (type_) {
    case PasteboardType::svg:
      data = svgData();
      break;
    case PasteboardType::pdf:
      data = pdfData();
      break;
    case PasteboardType::png:
    case PasteboardType::auto_:
      data = pngData();
      break;
  }
  if (!data) return std::nullopt;
  return std::make_pair(std::move(*data), std::string(extensionFor(type_)));
}

std::optional<std::filesystem::path> IconPasteboardItem::writeTemporaryFile() const {
  auto contents = temporaryFileContents();
  if (!contents) return std::nullopt;
  const auto directory = exportFolder();
  if (!directory) return std::nullopt;
  const auto path = *directory / (fileBaseName() + "." + contents->second);
  if (!writeFileAtomically(path, contents->first)) {
    VX_LOG("ERROR", "Cannot write the export of icon " + icon_->id + " to " + path.string());
    return std::nullopt;
  }
  return path;
}

}  // namespace Vexelworks
