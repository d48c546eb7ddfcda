/*
 * Turns a Policy into its policy text in two steps: policyTextModel flattens the module tree into
 * an ordered list of sections with ModelBuilder, and renderPolicyText writes that model line by
 * line, recording the byte span of the scene line and of every section. generatePolicyText runs
 * both steps one after the other. The settings lines are written from the descriptions in
 * policy_text_fields.h, which the parser also reads, so the writer and the parser agree on keys
 * and field order. When a vector is passed, ModelBuilder fills it with one dynamic-change flag per
 * section, in section order.
 */
#include "zorva_scene_document/policy_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "sysutil/text.h"
#include "policy_text/policy_text_fields.h"

namespace zorva::scene {

namespace {

constexpr const char *kGenerateFailed = "failed to generate the policy text";

// A module type must be 1 to kMaxModuleTypeBytes bytes of ASCII letters, digits, '_' or '-'.
// Because dots are excluded, a dotted section name such as "fs.net" splits back into its module
// types in only one way.
bool isSectionNameStep(std::string_view type) {
    if (type.empty() || type.size() > kMaxModuleTypeBytes)
        return false;
    for (char c : type) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

class ModelBuilder {
public:
    explicit ModelBuilder(std::vector<bool> *dynamic) : dynamic_(dynamic) {}

    // Builds the section name as parent.type, for example "fs" then "fs.net". The section is
    // pushed before its children are visited, so sections come out in depth-first preorder. The
    // dynamic flag is pushed at the same point, which keeps it index-aligned with sections. On the
    // first failure it returns at once; sections already pushed stay in model_, but
    // policyTextModel then discards the model.
    Status add(const Module &module, const std::string &parentName, bool topLevel) {
        if (!isSectionNameStep(module.type))
            return Error(ErrorKind::PolicyGenerateFailed, "module type \"" + vrex::sys::escaped(module.type) +
                                                              "\" is not a name ([A-Za-z0-9_-], at most " +
                                                              std::to_string(kMaxModuleTypeBytes) + " bytes)")
                .context(kGenerateFailed);
        std::string name = parentName.empty() ? module.type : parentName + "." + module.type;
        // Refuses a repeated name, such as two children of the same type under one parent, or a
        // top-level "fs" next to an "fs" that sits inside the top-level root.
        if (!names_.insert(name).second)
            return Error(ErrorKind::PolicyGenerateFailed, "two modules make the section \"" + name + "\"")
                .context(kGenerateFailed);
        PolicySection section;
        section.name = name;
        section.enabled = module.enabled;
        section.interactive = module.interactive;
        section.addon = module.addon;
        section.variables.reserve(module.variables.size());
        // Variables of the Container kind are dropped here, so appendListValue never sees them and
        // the parser never has to read them back.
        for (const auto &var : module.variables)
            if (var.value.kind() != VariableKind::Container)
                section.variables.push_back(var);
        section.rules = module.rules;
        model_.sections.push_back(std::move(section));
        if (dynamic_)
            dynamic_->push_back(module.enable_dyn_changed);
        // The "root" wrapper is not named in its descendants' names.
        const std::string childParent = topLevel && module.type == kRootModuleType ? std::string() : name;
        for (const auto &child : module.modules)
            if (auto added = add(child, childParent, false); !added)
                return added;
        return {};
    }

    PolicyTextModel &model() { return model_; }

private:
    PolicyTextModel model_;
    std::unordered_set<std::string> names_;
    std::vector<bool> *dynamic_;
};

const char *boolWord(bool v) { return v ? "true" : "false"; }

// The parser's quoted() undoes appendEscaped, which is why the parser accepts only the escapes the
// writer produces.
void appendQuoted(std::string &out, std::string_view value) {
    out += '"';
    vrex::sys::appendEscaped(out, value);
    out += '"';
}

void appendStringList(std::string &out, const std::vector<std::string> &items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0)
            out += ", ";
        appendQuoted(out, items[i]);
    }
    out += ']';
}

// Uids are written in plain decimal, which is the canonical form the parser requires. For example
// {0, 1000} becomes "[0, 1000]", and an empty list becomes "[]".
void appendListValue(std::string &out, const VariableTypes &value) {
    if (const auto *uids = value.uidList()) {
        out += '[';
        for (size_t i = 0; i < uids->size(); ++i) {
            if (i != 0)
                out += ", ";
            out += std::to_string((*uids)[i]);
        }
        out += ']';
    } else if (const auto *strings = value.stringList()) {
        appendStringList(out, *strings);
    } else {
        out += "[]";  // container entries never reach the text
    }
}

// One field's value; its type says how (policy_text_fields.h).
template <typename T>
void appendValue(std::string &out, const T &v) {
    if constexpr (std::is_same_v<T, std::string>)
        appendQuoted(out, v);
    else if constexpr (std::is_same_v<T, bool>)
        out += boolWord(v);
    else if constexpr (std::is_same_v<T, int32_t>)
        out += std::to_string(v);
    else if constexpr (std::is_same_v<T, Interactive>)
        out += interactiveName(v);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
        appendStringList(out, v);
    else
        static_assert(!sizeof(T), "a field type the policy text does not write");
}

template <typename T>
void appendField(std::string &out, const char *key, const T &value) {
    // Writes " key=value"; the parser reads this back with expectKey or takeKey.
    out += ' ';
    out += key;
    out += '=';
    appendValue(out, value);
}

// An optional field is written only when it is set.
template <typename T>
void appendField(std::string &out, const char *key, const std::optional<T> &value) {
    if (value)
        appendField(out, key, *value);
}

// A settings line as policy_text_fields.h describes it, with its newline.
template <typename T>
void appendLine(std::string &out, const T &v) {
    using Line = text_fields::Line<T>;
    // The fields are written in the order of the description's tuple, which is the order the
    // parser's readLine expects them.
    out += Line::start;
    if constexpr (text_fields::Titled<T>)
        appendQuoted(out, v.*Line::title);
    std::apply([&](const auto &...field) { (appendField(out, field.key, v.*field.member), ...); }, Line::fields);
    out += '\n';
}

// Variables are written before rules, and the parser refuses a variable line that comes after a
// rule.
void appendSection(std::string &out, const PolicySection &s) {
    appendLine(out, s);
    for (const auto &var : s.variables) {
        out += text_fields::kVariableStart;
        appendQuoted(out, var.name);
        out += ' ';
        out += variableKindName(var.value.kind());
        out += ' ';
        appendListValue(out, var.value);
        out += '\n';
    }
    for (const auto &rule : s.rules)
        appendLine(out, rule);
    out += text_fields::kSectionEnd;
    appendQuoted(out, s.name);
    out += '\n';
}

}  // namespace

Result<PolicyTextModel> policyTextModel(const Policy &policy, std::vector<bool> *dynamic) {
    ModelBuilder builder(dynamic);
    // Policy is sliced to its PolicyHeader base, so only the scene settings are copied into the
    // header.
    builder.model().header = static_cast<const PolicyHeader &>(policy);
    for (const auto &top : policy.modules)
        if (auto added = builder.add(top, std::string(), true); !added)
            return std::move(added.error());
    return std::move(builder.model());
}

PolicyText renderPolicyText(PolicyTextModel model) {
    PolicyText out;
    std::string &text = out.text;
    // Roughly its size, so that the text is not copied as it grows.
    size_t estimate = 1024;
    for (const auto &section : model.sections) {
        // For example, a section named "fs" with 3 rules adds 256 + 2*2 + 3*512 = 1796 bytes to
        // the estimate.
        estimate += 256 + section.name.size() * 2 + section.rules.size() * 512;
        for (const auto &var : section.variables) {
            estimate += 64 + var.name.size() + estimatedListBytes(var.value, 12);
        }
    }
    text.reserve(estimate);
    // The parser accepts only this exact first line. It skips the comment line below because that
    // line starts with '#'.
    text += "zorva-policy 1\n";
    text += "# generated from the scene policy document; changes made here are overwritten\n";
    // The span runs from the start of the scene line to just past its newline, the same bounds the
    // parser records.
    out.headerLine.begin = text.size();
    appendLine(text, model.header);
    out.headerLine.end = text.size();
    out.sectionSpans.reserve(model.sections.size());
    for (const auto &section : model.sections) {
        // A section's span covers its opening line through the newline of its "end" line.
        TextSpan span{text.size(), 0};
        appendSection(text, section);
        span.end = text.size();
        out.sectionSpans.push_back(span);
    }
    // The model is moved in only after rendering, so the text and the model describe the same
    // sections.
    out.model = std::move(model);
    return out;
}

Result<PolicyText> generatePolicyText(const Policy &policy, std::vector<bool> *dynamic) {
    auto model = policyTextModel(policy, dynamic);
    if (!model)
        return std::move(model.error());
    return renderPolicyText(std::move(model.value()));
}

// Gives the same list form that appears after the kind name on a variable line.
std::string renderListValue(const VariableTypes &value) {
    std::string out;
    appendListValue(out, value);
    return out;
}

}  // namespace zorva::scene
