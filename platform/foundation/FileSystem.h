// Whole-file replacement that a reader (or the next launch after a crash) never sees half done:
// the bytes go to a temporary file beside the target, which is then renamed over it.
//
// The temporary is "<target name>.tmp-" and six letters or digits. Its writer holds an flock on it
// from just after making it until it has its final name, so a sweep tells a live writer's
// temporary (locked, in this process or another) from one whose writer was killed (the lock went
// with the process), and removes only the latter.
#pragma once

#include "platform/foundation/Error.h"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vx {

enum class WriteDurability {
  // fsync of the file before the rename and of the folder after it: survives a power loss.
  synced,
  // No fsync: survives a crash of the process (the kernel keeps what was written), costs no
  // disk flush. For files written often on a caller's thread.
  unsynced,
};

enum class LeftoverSweep {
  // The first write to a target in a process first removes that target's temporaries left by
  // killed writers (removeStaleTemporariesOf): every file written through here is swept when the
  // next run first writes it, whoever the caller is.
  firstWrite,
  // The caller sweeps (its folder at its start, with removeStaleTemporaries): for callers that
  // write many files of one-off names, where a sweep per new name would list the folder each time.
  byCaller,
};

// Writes `bytes` to `path` atomically with file mode `mode`. On failure the target is untouched,
// no temporary file is left, and the Error (domain `domain`) names the failing step and path.
Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600,
                                 WriteDurability durability = WriteDurability::synced,
                                 const char* domain = "vx.FileSystem", LeftoverSweep sweep = LeftoverSweep::firstWrite);

// Removes the temporaries of `target` ("<target name>.tmp-XXXXXX" beside it) whose writer was
// killed: regular files of this user whose flock can be taken. A live writer's temporary, a file
// of another user or of another name pattern (another program's), a link or a folder stays. The
// number removed. What a settings suite calls when it is first opened.
std::size_t removeStaleTemporariesOf(const std::filesystem::path& target);

// The same for every target in `folder`: any "<name>.tmp-XXXXXX" there. Only for folders that
// this program alone writes, since another program's temporary of that name pattern, written
// without the lock, would look dead.
std::size_t removeStaleTemporaries(const std::filesystem::path& folder);

// Writes every byte of `bytes` to `fd`, retrying short and interrupted writes; false (errno set)
// when a write fails. Calls only write(2), so crash-time code may use it too.
bool writeAll(int fd, std::string_view bytes);

// The process's file mode creation mask, read from /proc/self/status without changing it (setting
// and restoring it would race with other threads creating files); 022 when it cannot be read.
unsigned fileCreationMask();

}  // namespace vx
