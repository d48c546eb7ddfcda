/*
 * Decides how much of a new policy text the interpreter must take, then makes those calls.
 * planDeployment falls back to a full deployment when a deployment is pending, there is no old
 * text, or the scene line or section names changed; otherwise it lists changed sections to
 * compile, or, for a dynamic section whose only change is list values, the variables to modify in
 * place. runDeployment carries out that plan, and kernelRunsPolicy picks deployPolicy or
 * compileInitPolicy for a full one. The plan's section indices point into `now`, so runDeployment
 * must get the same text the plan was built from.
 */
#include "operations/deployment.h"

#include "common/output.h"
#include "sysutil/text.h"
#include "zorva_scene_document/file_read.h"

namespace zorva::scene {

namespace {

// Larger status files are not an integer the kernel wrote.
constexpr size_t kMaxStatusBytes = 4096;

// Names are compared in order, so a reordering counts as a change: [a, b] against [b, a] gives
// false and forces a full deployment.
bool sameSectionNames(const PolicyTextModel &a, const PolicyTextModel &b) {
    if (a.sections.size() != b.sections.size())
        return false;
    for (size_t i = 0; i < a.sections.size(); ++i)
        if (a.sections[i].name != b.sections[i].name)
            return false;
    return true;
}

// True when the sections differ only in the values of list variables: same
// settings, same rules, same variables by name and kind in the same order.
bool onlyListValuesDiffer(const PolicySection &a, const PolicySection &b) {
    // Any change of settings or rules sends the section to the compiler; the size check also lets
    // the loop below index b.variables by a's positions.
    if (a.enabled != b.enabled || a.interactive != b.interactive || a.addon != b.addon || a.rules != b.rules ||
        a.variables.size() != b.variables.size())
        return false;
    for (size_t i = 0; i < a.variables.size(); ++i)
        if (a.variables[i].name != b.variables[i].name || a.variables[i].value.kind() != b.variables[i].value.kind())
            return false;
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

DeploymentPlan planDeployment(const std::optional<PolicyText> &old, const PolicyText &now,
                              const std::vector<bool> &dynamic, bool pending) {
    DeploymentPlan plan;
    // Short-circuit order matters: `!old` is tested before old is dereferenced.
    if (pending || !old || old->headerText() != now.headerText() || !sameSectionNames(old->model, now.model)) {
        plan.full = true;
        return plan;
    }
    // Indexing old's sections by i relies on sameSectionNames having matched the section counts.
    for (size_t i = 0; i < now.model.sections.size(); ++i) {
        if (old->sectionText(i) == now.sectionText(i))
            continue;
        const PolicySection &before = old->model.sections[i];
        const PolicySection &after = now.model.sections[i];
        // A `dynamic` vector shorter than the sections counts the missing ones as not dynamic.
        bool dyn = i < dynamic.size() && dynamic[i];
        // before.variables[v] below is in range because onlyListValuesDiffer has matched the
        // variable counts.
        if (!dyn || !onlyListValuesDiffer(before, after)) {
            plan.sections.push_back(i);
            continue;
        }
        std::vector<DeploymentPlan::VariableChange> changes;
        bool nameFits = true;
        for (size_t v = 0; v < after.variables.size(); ++v) {
            const VariableTypes &value = after.variables[v].value;
            // Only changed variables are sent: a dynamic section with three lists, one of them
            // edited, yields one VariableChange.
            if (before.variables[v].value == value)
                continue;
            // Section "fc" with variable "list" gives the name "fc.list"; the type is the
            // variant's kind index.
            changes.push_back({after.name + "." + after.variables[v].name, renderListValue(value),
                               static_cast<unsigned int>(value.kind())});
            // A name holding a NUL cannot cross the C interface whole.
            nameFits = nameFits && changes.back().name.find('\0') == std::string::npos;
        }
        // The whole section is compiled instead and none of its collected changes are kept, so a
        // section is never half applied in place.
        if (!nameFits) {
            plan.sections.push_back(i);
            continue;
        }
        for (auto &change : changes)
            plan.variables.push_back(std::move(change));
    }
    return plan;
}

// "  1\n" trims to "1" and gives true; "00", "-0", "+" and "1 2" all give false.
bool kernelRunsPolicy(const std::string &statusPath) {
    // A read error, an absent file or one over kMaxStatusBytes all mean no running policy.
    auto file = readRegularFileIfPresent(statusPath, kMaxStatusBytes);
    if (!file || !file.value().present)
        return false;
    std::string_view text = file.value().bytes;
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+'))
        text.remove_prefix(1);
    if (text.empty())
        return false;
    bool nonZero = false;
    // Any number of digits: the value is never converted, only told from 0.
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        nonZero = nonZero || c != '0';
    }
    return nonZero;
}

Status runDeployment(const DeploymentPlan &plan, const PolicyText &now, const InterpreterTable &interpreter,
                     const std::string &statusPath) {
    // With no policy running in the kernel, a full deployment starts with compileInitPolicy.
    if (plan.full) {
        if (kernelRunsPolicy(statusPath)) {
            if (int ret = interpreter.deployPolicy(); ret != 0)
                return Error(ErrorKind::DeployFailed, "deploy policy ret:" + std::to_string(ret));
        } else if (int ret = interpreter.compileInitPolicy(); ret != 0) {
            return Error(ErrorKind::CompileInitFailed, "init policy compile policy failed ret:" + std::to_string(ret));
        }
        return {};
    }
    // Sections are compiled in plan order; a failure returns before sendPolicy, so none of them is
    // sent.
    for (size_t index : plan.sections) {
        const std::string &name = now.model.sections[index].name;
        printLine("change section: " + name);
        const std::string text(now.sectionText(index));
        if (int ret = interpreter.compileSectionPolicy(name.c_str(), text.c_str()); ret != 0)
            return Error(ErrorKind::CompileSectionFailed,
                         "failed to compile section policy: " + name + ", ret=" + std::to_string(ret));
    }
    // One send covers every compiled section, and is skipped when only variables changed.
    if (!plan.sections.empty()) {
        if (int ret = interpreter.sendPolicy(); ret != 0)
            return Error(ErrorKind::SendPolicyFailed,
                         "failed to send compiled section policy, ret=" + std::to_string(ret));
    }
    // Variables change only after the sections are sent; a failure stops here and earlier variable
    // changes are not undone.
    for (const auto &change : plan.variables) {
        // Variable names come from the document: escaped, the line stays one line.
        printLine("change dyn_var: " + vrex::sys::escaped(change.name));
        if (int ret = interpreter.modifyDynamicVariable(change.name.c_str(), change.value.c_str(), change.type);
            ret != 0)
            return Error(ErrorKind::DynamicVariableFailed, "failed to modify dynamic variable " +
                                                               vrex::sys::escaped(change.name) +
                                                               ", ret=" + std::to_string(ret));
    }
    return {};
}

}  // namespace zorva::scene
