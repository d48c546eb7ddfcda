// Renders stored records for the "list" command: a table for people, a JSON
// array for scripts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vault_store.h"

namespace policy_tool {

// "OFF", "ON", "SOFTMODE", or "UNKNOWN(n)" for a value the kernel does not define.
std::string global_switch_name(std::uint8_t value);
// "DISABLED", "ENABLED", or "UNKNOWN(n)".
std::string control_switch_name(std::uint8_t value);

// A header line and one line per record, values named. With names (the
// runtime's, by id), a last column NAME holds each id's name in printable
// ASCII (sysutil's escapedAscii; "-" for an id the runtime does not know).
std::string format_policy_table(const _ContainerPolicy *policies, int count,
                                const std::map<std::string, std::string> *names = nullptr);
// [{"id": ..., "global": n, "exec": n, "net": n, "file": n}, ...] and a newline;
// with names, "name" after "id" for an id the runtime knows.
std::string format_policy_json(const _ContainerPolicy *policies, int count,
                               const std::map<std::string, std::string> *names = nullptr);

}  // namespace policy_tool
