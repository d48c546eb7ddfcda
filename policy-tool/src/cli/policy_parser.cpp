#include "cli/policy_parser.h"

#include <cstdint>
#include <optional>

#include "vault_record/container_record.h"
#include "sysutil/text.h"

namespace policy_tool {
namespace {

using vrex::record::kContainerIdLength;

constexpr std::string_view kFormatMessage = "Invalid policy format. Expected: id:global:exec:net:file\n";
constexpr std::size_t kFieldCount = 5;
// Where a person finds the full id of a container known by its name.
constexpr std::string_view kFullIdHint =
    "A container's full id: docker inspect -f '{{.Id}}' NAME, or podman inspect -f '{{.Id}}' NAME\n";

// "Invalid switch value: 1 (global takes 0, 2 or 4)": the text as given,
// escaped, and the values its field takes. A number outside the set would
// reach the kernel as a mode it does not know; reading "4x" as 4 or "abc" as
// 0 would let a typo switch a container's protection off without a word.
std::string invalid_switch(vrex::record::Switch field, std::string_view text) {
    std::string message = "Invalid switch value: ";
    vrex::sys::appendEscaped(message, text);
    message += " (" + vrex::record::allowedSwitchValues(field) + ")\n";
    return message;
}

// Parses one "id:global:exec:net:file"; returns the error text, or an empty
// string with the record filled in.
std::string parse_one(std::string_view text, _ContainerPolicy &record) {
    if (text.empty())
        return std::string(kFormatMessage);

    // The first fields, and how many there are.
    std::string_view fields[kFieldCount];
    std::size_t count = 0;
    for_each_piece(text, ':', [&](std::string_view field) {
        if (count < kFieldCount)
            fields[count] = field;
        ++count;
        return true;
    });

    std::string_view id = fields[0];
    if (id.size() != kContainerIdLength)
        return "Container ID must be " + std::to_string(kContainerIdLength) + " characters\n" +
               std::string(kFullIdHint);
    if (!vrex::record::allHexDigits(id)) {
        std::string message = "Container ID must be hexadecimal: ";
        vrex::sys::appendEscaped(message, id);
        message += '\n';
        return message;
    }

    std::uint8_t switches[kFieldCount - 1] = {};
    for (std::size_t i = 1; i < kFieldCount && i < count; ++i) {
        const vrex::record::Switch field = vrex::record::kSwitches[i - 1];
        std::optional<std::uint8_t> value = vrex::record::parseSwitchValue(field, fields[i]);
        if (!value)
            return invalid_switch(field, fields[i]);
        switches[i - 1] = *value;
    }
    if (count != kFieldCount)
        return std::string(kFormatMessage);

    record = vrex::record::makeRecord<_ContainerPolicy>(id, switches[0], switches[1], switches[2], switches[3]);
    return {};
}

}  // namespace

SpecResult parse_policy_arg(std::string_view spec) {
    SpecResult result;
    if (spec.size() > kMaxSpecLength) {
        result.error = "Policy spec too long: " + std::to_string(spec.size()) + " bytes (at most " +
                       std::to_string(kMaxSpecLength) + ")\n";
        return result;
    }
    for_each_piece(spec, ';', [&](std::string_view text) {
        _ContainerPolicy record;
        result.error = parse_one(text, record);
        if (!result.error.empty()) {
            result.policies.clear();
            return false;
        }
        result.policies.push_back(record);
        return true;
    });
    return result;
}

}  // namespace policy_tool
