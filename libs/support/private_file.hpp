#pragma once
// Replacing a file atomically with content only its owner may read: the state
// file, TLS key and certificate, settings and stored documents all go through
// here.

#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace state {

// Writes `bytes` to `path` through a temporary beside it whose name is this
// write's own (`path` + ".<pid>-<n>.tmp"), creating missing folders first. The
// temporary is created afresh with mode 0600 (a leftover of that name, a
// planted file or a symbolic link, is removed first and never opened),
// synchronised to the storage device and renamed over the target; the folder
// is then synchronised so that the rename survives a power cut. A reader sees
// the complete old or the complete new content. On failure the target keeps
// its old content and the error of the failing step is returned. Once the
// rename is done the new content is what the file holds, so a failing folder
// synchronisation after it is no failure of the write: it goes to the folder
// sync warning and the write succeeds. Writes of one target from several
// threads or processes at once each land whole, the last rename winning; a
// leftover "<path>.tmp" of an earlier build is removed after a write.
support::Result<> write_private_atomically(const std::filesystem::path& path, std::string_view bytes);

// Told when a write's new content is in place but its folder could not be
// synchronised (a power cut could still undo the rename). Set once at
// start-up, before any write; until then nothing is told.
using FolderSyncWarning = void (*)(const std::filesystem::path& folder, const support::Error& error);
void set_folder_sync_warning(FolderSyncWarning warning);

namespace testing {
// Makes every folder synchronisation fail with `error` (an errno value), as a
// failing disk would; 0 lets them run again.
void fail_folder_sync(int error);
}  // namespace testing

}  // namespace state
