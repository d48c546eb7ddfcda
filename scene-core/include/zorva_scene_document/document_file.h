// Reading, crash-safe saving and locking of the scene policy document file.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "zorva_scene_document/document_model.h"
#include "zorva_scene_document/error.h"
#include "zorva_scene_document/locks.h"

namespace zorva::scene {

// Documents larger than this are refused rather than read into memory, and
// never saved: a document the loader refuses would stop every later call,
// the remove that would undo the change included.
inline constexpr size_t kMaxDocumentBytes = 32u * 1024 * 1024;

// The whole content of a regular file of at most kMaxDocumentBytes; anything
// else at the path (a FIFO, a device) is refused without blocking.
Result<std::string> readDocumentBytes(const std::string &path);
// Reads and parses the document.
Result<Policy> loadPolicy(const std::string &path);
// The document's text as it would be saved to `path`; a text over
// kMaxDocumentBytes is refused (a file error, code 1), so that a change the
// loader could not read back is refused before anything is written.
Result<std::string> documentText(const std::string &path, const Policy &policy);
// Replaces the document with documentText: a temporary file in the same
// directory is written, flushed to disk and renamed over it, then the
// directory is flushed. The document keeps its mode (a new one gets 0644). On
// any failure the temporary file is removed and the old document stays as it
// was.
Status savePolicy(const std::string &path, const Policy &policy);
// Writes `bytes` to `path` the same crash-safe way.
Status replaceFileAtomically(const std::string &path, const std::string &bytes);
// Takes the document's lock at `lockPath` within `wait` (zorva_scene_document/locks.h),
// then removes the temporary files that writers killed during a save left
// beside the document at `documentPath` (vrex::sys::sweepStaleTemporaries):
// under the lock no live save's file is taken.
Status lockDocument(vrex::sys::FileLock &lock, const std::string &lockPath, const std::string &documentPath,
                    std::chrono::milliseconds wait);

}  // namespace zorva::scene
