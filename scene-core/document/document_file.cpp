/*
 * Reads the scene document with a byte cap, parses it into a Policy, and saves a Policy by dumping
 * it, checking the size and replacing the file atomically. Saving runs documentText and then
 * replaceFileAtomically, which stops at the first failing step. lockDocument holds the lock first
 * and only then removes leftover temporaries. Failures come back as Status or Result errors with
 * the path added as context.
 */
#include "zorva_scene_document/document_file.h"

#include "sysutil/atomic_file.h"
#include "zorva_scene_document/file_read.h"

namespace zorva::scene {

namespace {

using vrex::sys::ReplaceStep;

// What each failed step of a replacement is called in the error chain.
const char *stepName(ReplaceStep step) {
    switch (step) {
    case ReplaceStep::None:
        break;
    case ReplaceStep::Inspect:
    case ReplaceStep::SymbolicLink:
    case ReplaceStep::NotRegular:
        return "inspect";  // not asked for: the document's path is replaced whatever it holds
    case ReplaceStep::Create:
        return "create temporary file";
    case ReplaceStep::Chmod:
        return "fchmod";
    case ReplaceStep::Write:
        return "write";
    case ReplaceStep::Sync:
        return "fsync";
    case ReplaceStep::Close:
        return "close";
    case ReplaceStep::Rename:
        return "rename";
    case ReplaceStep::OpenDirectory:
        return "open directory";
    case ReplaceStep::SyncDirectory:
        return "fsync directory";
    }
    // Reached for ReplaceStep::None and for any value outside the listed steps.
    return "replace";
}

}  // namespace

Result<std::string> readDocumentBytes(const std::string &path) { return readRegularFile(path, kMaxDocumentBytes); }

Result<Policy> loadPolicy(const std::string &path) {
    auto bytes = readDocumentBytes(path);
    if (!bytes)
        return std::move(bytes.error());
    return parsePolicy(bytes.value());
}

Status replaceFileAtomically(const std::string &path, const std::string &bytes) {
    vrex::sys::ReplaceOptions options;
    options.keepExistingMode = true;
    options.mode = 0644;
    vrex::sys::ReplaceResult result = vrex::sys::replaceFile(path, bytes, options);
    if (result.ok())
        return {};
    // The failed step names the errno error, so a failing rename reads differently from a failing
    // fsync; the path is added as context.
    return Error::fromErrno(stepName(result.failed), result.err).context("failed to save " + path);
}

Status lockDocument(vrex::sys::FileLock &lock, const std::string &lockPath, const std::string &documentPath,
                    std::chrono::milliseconds wait) {
    if (auto locked = takeLock(lock, lockPath, "the scene document", wait); !locked)
        return locked;
    // Runs only once the lock is held, because a failed takeLock returns first and leaves the
    // temporaries alone.
    vrex::sys::sweepStaleTemporaries(documentPath);
    return {};
}

Result<std::string> documentText(const std::string &path, const Policy &policy) {
    auto text = dumpPolicy(policy);
    if (!text)
        return std::move(text.error());
    // Uses the same cap that readDocumentBytes reads with, so a saved document can always be read
    // back without hitting the limit.
    if (text.value().size() > kMaxDocumentBytes)
        return Error::foreign("the document would be " + std::to_string(text.value().size()) +
                              " bytes, more than the " + std::to_string(kMaxDocumentBytes) + " bytes it may hold")
            .context("refusing to save " + path);
    return text;
}

Status savePolicy(const std::string &path, const Policy &policy) {
    auto text = documentText(path, policy);
    if (!text)
        return std::move(text.error());
    // Reached only when the dump succeeded and fits, so an oversized or failed dump never touches
    // the file on disk.
    return replaceFileAtomically(path, text.value());
}

}  // namespace zorva::scene
