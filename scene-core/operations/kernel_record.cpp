/*
 * Builds one container's kernel status record and writes it to the kernel status file.
 * makeKernelRecord checks the id's byte length and each status against the store's value rules
 * before the store's makeRecord narrows them to bytes; writeKernelRecord turns writeToKernel's
 * result into an error named after the step that failed.
 */
#include "operations/kernel_record.h"

#include "sysutil/text.h"

namespace zorva::scene {

Result<_ContainerPolicy> makeKernelRecord(std::string_view id, int32_t status, int32_t exectl, int32_t netctl,
                                          int32_t filectl) {
    // The limit is in bytes, not characters, and an id of exactly kMaxContainerIdBytes is
    // accepted.
    if (id.size() > kMaxContainerIdBytes)
        return Error(ErrorKind::InvalidArgument, "container id to long");
    // Only values the kernel knows: the store refuses any other, so a change
    // that would write one is refused before anything is written.
    if (!vrex::record::isGlobalSwitchValue(status) || !vrex::record::isControlValue(exectl) ||
        !vrex::record::isControlValue(netctl) || !vrex::record::isControlValue(filectl))
        return Error(ErrorKind::InvalidPolicy,
                     "container " + vrex::sys::escaped(id) + " holds a status that does not fit the kernel record");
    // The byte casts cannot wrap here: the checks above keep each value within the kernel's small
    // ranges, whereas 256 would otherwise become 0.
    return vrex::record::makeRecord<_ContainerPolicy>(id, static_cast<uint8_t>(status), static_cast<uint8_t>(exectl),
                                                      static_cast<uint8_t>(netctl), static_cast<uint8_t>(filectl));
}

Status writeKernelRecord(const std::string &path, const _ContainerPolicy &record) {
    constexpr const char *kContext = "write status policy failed";
    constexpr const char *kWriteFailed = "failed write data to container sys file";
    vrex::record::KernelWrite sent = vrex::record::writeToKernel(path.c_str(), &record, sizeof record);
    // Open and write failures carry errno; a close failure is held back until the byte count has
    // been checked.
    switch (sent.failed) {
    case vrex::record::KernelStep::Open:
        return Error::fromErrno("failed open container sys file", sent.err).context(kContext);
    case vrex::record::KernelStep::Write:
        return Error::fromErrno(kWriteFailed, sent.err).context(kContext);
    case vrex::record::KernelStep::None:
    case vrex::record::KernelStep::Close:
        break;
    }
    // A short write reports its counts, and since there is no errno it is built with
    // Error::foreign.
    if (sent.accepted != sizeof record)
        return Error::foreign("wrote " + std::to_string(sent.accepted) + " of " + std::to_string(sizeof record) +
                              " bytes")
            .context(kWriteFailed)
            .context(kContext);
    // A close error counts only once all the bytes were accepted, and it is reported as a failed
    // write.
    if (sent.failed == vrex::record::KernelStep::Close)
        return Error::fromErrno(kWriteFailed, sent.err).context(kContext);
    return {};
}

}  // namespace zorva::scene
