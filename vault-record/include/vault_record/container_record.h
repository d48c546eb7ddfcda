// The container record's vocabulary, in one place for the store, the tool and
// the core library: the identifier's length and the store's hexadecimal rule,
// the switch values, the 69-byte record, and its one write to the kernel
// status file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vrex::sys {
class UniqueFd;
}  // namespace vrex::sys

namespace vrex::record {

// The record is the kernel's wire format: 65 bytes of identifier (64
// hexadecimal characters and a NUL), then the four switches, packed. This is
// the record as this layer sees it; the store's installed C header declares
// the same bytes as _ContainerPolicy, which the store checks against it at
// compile time. The functions below take any type laid out so.
struct [[gnu::packed]] RecordLayout {
    char container_id[65];
    uint8_t global_switch;
    uint8_t exec_control;
    uint8_t network_control;
    uint8_t file_protection;
};

// The identifier's bytes, without the NUL that ends it in the record.
inline constexpr size_t kContainerIdLength = sizeof(RecordLayout::container_id) - 1;
inline constexpr size_t kRecordSize = sizeof(RecordLayout);
static_assert(kContainerIdLength == 64 && kRecordSize == 69, "the kernel record is 64 + 1 + 4 bytes");

// A type whose objects are the record's 69 bytes: same fields, same types,
// same places.
template <typename R>
concept KernelRecord =
    std::is_trivially_copyable_v<R> && std::is_standard_layout_v<R> && sizeof(R) ==
        kRecordSize &&std::is_same_v<decltype(R::container_id), char[kContainerIdLength + 1]>
            &&std::is_same_v<decltype(R::global_switch), uint8_t> &&std::is_same_v<decltype(R::exec_control), uint8_t>
                &&std::is_same_v<decltype(R::network_control), uint8_t>
                    &&std::is_same_v<decltype(R::file_protection), uint8_t> &&offsetof(R, global_switch) ==
        offsetof(RecordLayout, global_switch) &&
    offsetof(R, exec_control) == offsetof(RecordLayout, exec_control) &&
    offsetof(R, network_control) == offsetof(RecordLayout, network_control) &&
    offsetof(R, file_protection) == offsetof(RecordLayout, file_protection);

// Values of the global switch.
inline constexpr uint8_t kGlobalOff = 0;
inline constexpr uint8_t kGlobalOn = 2;
inline constexpr uint8_t kGlobalSoftMode = 4;
// Values of the exec, network and file controls: 0 disabled, 1 enabled, and
// the core library's further module statuses up to 3.
inline constexpr uint8_t kControlDisabled = 0;
inline constexpr uint8_t kControlEnabled = 1;
inline constexpr uint8_t kMaxControlValue = 3;

// A global switch value the kernel defines: off, on or soft mode.
constexpr bool isGlobalSwitchValue(long long value) {
    return value == kGlobalOff || value == kGlobalOn || value == kGlobalSoftMode;
}

// A value of the exec, network or file control.
constexpr bool isControlValue(long long value) { return value >= 0 && value <= kMaxControlValue; }

// The four switches in record order, named as the store file's attributes
// and the tool's spec fields name them.
enum class Switch : uint8_t { Global, Exec, Net, File };
inline constexpr Switch kSwitches[] = {Switch::Global, Switch::Exec, Switch::Net, Switch::File};

constexpr std::string_view switchName(Switch s) {
    switch (s) {
    case Switch::Global:
        return "global";
    case Switch::Exec:
        return "exec";
    case Switch::Net:
        return "net";
    case Switch::File:
        return "file";
    }
    return "?";
}

constexpr bool isSwitchValue(Switch s, long long value) {
    return s == Switch::Global ? isGlobalSwitchValue(value) : isControlValue(value);
}

// "global takes 0, 2 or 4", "file takes 0 to 3": what a refusal of a
// value names after it.
std::string allowedSwitchValues(Switch s);

// A container's four switches as plain values, in record order: the global
// one, then the exec, network and file controls. What the scene document holds
// for a container and what a journal entry records before and after a
// change; a value out of range is kept as it is.
struct Switches {
    int32_t status = 0;
    int32_t exectl = 0;
    int32_t netctl = 0;
    int32_t filectl = 0;
    bool operator==(const Switches &) const = default;
};

// The switch's byte in the record (writable in a record that is).
template <typename Record>
requires KernelRecord<std::remove_const_t<Record>>
constexpr auto &switchField(Record &record, Switch s) {
    switch (s) {
    case Switch::Global:
        break;
    case Switch::Exec:
        return record.exec_control;
    case Switch::Net:
        return record.network_control;
    case Switch::File:
        return record.file_protection;
    }
    return record.global_switch;
}

template <KernelRecord R>
uint8_t switchValue(const R &record, Switch s) {
    return switchField(record, s);
}

// The record's four switches as plain values.
template <KernelRecord R>
Switches switchesOf(const R &record) {
    return {record.global_switch, record.exec_control, record.network_control, record.file_protection};
}

// A switch value written as text: a whole decimal number in the switch's
// set, digits only (no sign, no blanks, nothing after). Anything else is
// nullopt: reading "ON" as 0 would switch protection off without a word.
std::optional<uint8_t> parseSwitchValue(Switch s, std::string_view text);

// The first switch of the record whose value is outside its set. Inline:
// the store's loader asks it of every record it reads.
template <KernelRecord R>
std::optional<Switch> firstInvalidSwitch(const R &record) {
    for (Switch s : kSwitches)
        if (!isSwitchValue(s, switchValue(record, s)))
            return s;
    return std::nullopt;
}

constexpr bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every character is a hexadecimal digit of either case. Branch-free and
// inline, so that the compiler checks an identifier's 64 characters as vectors;
// every step stays a byte, so that a vector holds 16 or 32 characters, not 4.
inline bool allHexDigits(std::string_view text) {
    unsigned char bad = 0;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        auto digit = static_cast<unsigned char>(static_cast<unsigned char>(c - '0') < 10);
        auto letter = static_cast<unsigned char>(static_cast<unsigned char>((c | 0x20) - 'a') < 6);
        bad = static_cast<unsigned char>(bad | ((digit | letter) ^ 1u));
    }
    return bad == 0;
}

// The store's identifier rule: exactly 64 hexadecimal digits, then a NUL. A
// null pointer fails; at most 65 bytes are read, never past the NUL.
bool isValidContainerId(const char *id);

// The record for `id` (at most kContainerIdLength bytes, NUL-padded to 65)
// and the four switches, as the caller's record type.
template <KernelRecord R>
R makeRecord(std::string_view id, uint8_t global, uint8_t exec, uint8_t net, uint8_t file) {
    R record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.container_id, id.data(), id.size() < kContainerIdLength ? id.size() : kContainerIdLength);
    const uint8_t values[] = {global, exec, net, file};
    for (Switch s : kSwitches)
        switchField(record, s) = values[static_cast<size_t>(s)];
    return record;
}

// The kernel's container table: each write of one record sets one container's
// switches.
inline constexpr const char *kKernelStatusPath = "/sys/kernel/security/vrex/policy_docker/dockerstatus";
// The kernel security file system's mount point, under which the framework's
// module keeps its files while it is loaded.
inline constexpr const char *kSecurityFsPath = "/sys/kernel/security";

// The lock that every writer of the kernel's container table holds around its
// kernel write and the store update that goes with it: the tool's write,
// clear and sync, the store's sync and the core library's status changes. The
// table and the store then end with the same last writer. It lives under /run,
// which exists from early boot and stays writable when /etc is not, and in
// which only root can make "vrex". The file is taken with vrex::sys::FileLock
// (created 0600, a planted one refused, the wait bounded). Never take it while
// holding the store's own lock beside the store file: the order is this lock
// first, then the store's (sysutil/lock_file.h lists every lock in order).
inline constexpr const char *kKernelTableLockPath = "/run/vrex/container-policy.lock";

// The step of a kernel write that failed.
enum class KernelStep : uint8_t {
    None,   // the write returned `accepted` and the file closed cleanly
    Open,   // the status file could not be opened (nothing was written)
    Write,  // the write call failed
    Close,  // the write returned `accepted`, then closing failed
};

struct KernelWrite {
    KernelStep failed = KernelStep::None;
    int err = 0;          // errno of the failed step
    size_t accepted = 0;  // bytes the kernel took; a record is in force only when whole
};

// Opens the kernel status file write-only (never created, never truncated),
// hands it the bytes in one write call (repeated only while interrupted
// before taking any) and closes it. A count short of `size` is reported in
// `accepted`, not as a failure: each caller words it.
KernelWrite writeToKernel(const char *path, const void *bytes, size_t size);

// The two halves of writeToKernel, for a caller that must know the file can
// be opened before it changes anything else: the open (invalid, with errno
// set, when it fails), then the write and close of that descriptor.
sys::UniqueFd openKernel(const char *path);
KernelWrite writeToKernel(sys::UniqueFd fd, const void *bytes, size_t size);

// For the store and the tool, which report as perror does: a failed open or
// write printed under the caller's label. A failed close after a whole write
// is not theirs to report. True when the open or the write failed.
bool printKernelFailure(const KernelWrite &sent, const char *openLabel, const char *writeLabel);

}  // namespace vrex::record
