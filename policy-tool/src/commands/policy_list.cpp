/*
 * Turns an array of stored records into text for people or for scripts: a padded table with a
 * header and one line per record, or an indented JSON array. Both formatters read at most `count`
 * records and treat a null array as empty. Switch bytes become words in the table through
 * global_switch_name and control_switch_name but stay raw numbers in the JSON. When a name map is
 * given, each record's id is looked up in it, and the table and the JSON treat an id missing from
 * the map differently.
 */
#include "commands/policy_list.h"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "vault_record/container_record.h"
#include "sysutil/text.h"

namespace policy_tool {
namespace {

namespace record = vrex::record;

// The byte is promoted to an integer by to_string, so 7 reads "UNKNOWN(7)", not a control
// character.
std::string unknown(std::uint8_t value) { return "UNKNOWN(" + std::to_string(value) + ")"; }

// The identifier field holds 64 characters and a NUL; never read past it.
std::string id_of(const _ContainerPolicy &policy) {
    // strnlen stops at the first NUL or after sizeof minus one bytes, so an unterminated field
    // still yields at most 64 characters.
    return std::string(policy.container_id, strnlen(policy.container_id, sizeof policy.container_id - 1));
}

void append_row(std::string &out, const std::string &id, const std::string &global, const std::string &exec,
                const std::string &net, const std::string &file, const std::string *name = nullptr) {
    char line[256];
    // With a name column the format ends in two spaces and no newline, and the name and newline
    // are appended below; without one, the file column ends the row. Columns are padded, never
    // cut.
    int n = std::snprintf(line, sizeof line,
                          name ? "%-64s  %-12s  %-12s  %-12s  %-12s  " : "%-64s  %-12s  %-12s  %-12s  %s\n", id.c_str(),
                          global.c_str(), exec.c_str(), net.c_str(), file.c_str());
    // snprintf returns the length it wanted, so an over-long row (say 300) is cut to the 255 bytes
    // the buffer holds; a non-positive result appends nothing.
    if (n > 0)
        out.append(line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
    // A name is chosen inside the container: written in printable ASCII, so
    // that it cannot end the row, reach the terminal raw or pass for another
    // name by a look-alike letter.
    if (name)
        out.append(vrex::sys::escapedAscii(*name)).push_back('\n');
}

}  // namespace

std::string global_switch_name(std::uint8_t value) {
    switch (value) {
    case record::kGlobalOff:
        return "OFF";
    case record::kGlobalOn:
        return "ON";
    case record::kGlobalSoftMode:
        return "SOFTMODE";
    default:
        return unknown(value);
    }
}

std::string control_switch_name(std::uint8_t value) {
    switch (value) {
    case record::kControlDisabled:
        return "DISABLED";
    case record::kControlEnabled:
        return "ENABLED";
    default:
        return unknown(value);
    }
}

std::string format_policy_table(const _ContainerPolicy *policies, int count,
                                const std::map<std::string, std::string> *names) {
    std::string out;
    const std::string header = "NAME", unknownName = "-";
    // The header goes through the same formatting as the rows, so its columns line up; NAME
    // appears only when names were given.
    append_row(out, "ID", "GLOBAL", "EXEC", "NET", "FILE", names ? &header : nullptr);
    for (int i = 0; policies != nullptr && i < count; ++i) {
        const _ContainerPolicy &p = policies[i];
        const std::string id = id_of(p);
        const std::string *name = nullptr;
        if (names) {
            const auto found = names->find(id);
            // An id the map lacks shows "-" rather than an empty cell.
            name = found == names->end() ? &unknownName : &found->second;
        }
        append_row(out, id, global_switch_name(p.global_switch), control_switch_name(p.exec_control),
                   control_switch_name(p.network_control), control_switch_name(p.file_protection), name);
    }
    return out;
}

std::string format_policy_json(const _ContainerPolicy *policies, int count,
                               const std::map<std::string, std::string> *names) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (int i = 0; policies != nullptr && i < count; ++i) {
        const _ContainerPolicy &p = policies[i];
        nlohmann::ordered_json entry = {{"id", id_of(p)}};
        // Unlike the table's "-", an id the map lacks gets no "name" key at all.
        if (names)
            if (const auto found = names->find(id_of(p)); found != names->end())
                entry["name"] = found->second;
        // Values go out as plain numbers, so an undefined one appears as its number, not as
        // UNKNOWN.
        entry["global"] = static_cast<unsigned>(p.global_switch);
        entry["exec"] = static_cast<unsigned>(p.exec_control);
        entry["net"] = static_cast<unsigned>(p.network_control);
        entry["file"] = static_cast<unsigned>(p.file_protection);
        array.push_back(std::move(entry));
    }
    // Identifiers reaching here passed the store's hexadecimal rule; replace
    // anything else rather than throw.
    return array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace policy_tool
