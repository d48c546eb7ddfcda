// The store file as a whole: the lock that serialises writers, and the
// crash-safe replacement of the file. (Load, the directory check and exists
// are declared in vault_store_core/store_core.h.)
#pragma once

#include <chrono>

#include "sysutil/lock_file.h"
#include "vault_store.h"

namespace vault {

// Takes the lock on the file beside the store at `path` within `wait`: 0 when
// locked, or when the store's directory does not exist (then no store file
// can exist either, and there is nothing to protect); else -1 after the
// failure is reported.
int lockStore(vrex::sys::FileLock &lock, const char *path, std::chrono::milliseconds wait);

// Writes the whole store file as a temporary file that replaces the old one
// by rename, so the path always holds either the old or the new content. A
// symbolic link or non-regular file at the path is refused. Every record must
// have a valid identifier (save refuses an array with any other before
// this). Call it under the store's lock.
int writeStoreFile(const char *path, const _ContainerPolicy *policies, int count);

}  // namespace vault
