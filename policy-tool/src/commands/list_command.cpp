#include <cstdio>
#include <map>
#include <string>

#include "commands/commands.h"
#include "commands/kernel_file.h"
#include "commands/policy_list.h"
#include "vault_store_core/store_core.h"
#include "sysutil/io.h"

namespace policy_tool {

int list_policies(bool json, const ToolPaths &paths) {
    _ContainerPolicy *raw = nullptr;
    int count = 0;
    // "list" prints nothing but the table or the JSON on standard output.
    int rc = vault::load(paths.store, &raw, &count, /*announce=*/false);
    vrex::sys::MallocPtr<_ContainerPolicy> policies(raw);
    if (rc != 0) {
        std::fputs("Failed to load policies from XML\n", stderr);
        return -1;
    }
    // The names are asked for only when there is something to name.
    RuntimeNames runtime = runtime_of(paths);
    const std::map<std::string, std::string> names = count > 0 ? runtime.names() : std::map<std::string, std::string>();
    const bool named = count > 0 && runtime.containers() != nullptr;
    std::string text = json ? format_policy_json(policies.get(), count, named ? &names : nullptr)
                            : format_policy_table(policies.get(), count, named ? &names : nullptr);
    return put_output(text);
}

}  // namespace policy_tool
