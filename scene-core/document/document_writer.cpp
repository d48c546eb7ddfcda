// Writing the scene document as JSON straight from the model, without
// building a JSON tree first: the document is written on every change, and
// its lists can hold many thousands of paths. The form is the one nlohmann's
// dump(2) gives (two blanks per level, ": " after keys, "[]" and "{}" for
// empty lists and objects), so documents keep their form; the document's
// fuzz target checks the two against each other.
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>

#include "sysutil/text.h"
#include "document/document_schema.h"
#include "zorva_scene_document/document_model.h"

namespace zorva::scene {

namespace {

// A string that is not valid UTF-8; caught by dumpPolicy.
struct InvalidText {
    size_t at;
    unsigned char byte;
};

class JsonWriter {
public:
    explicit JsonWriter(std::string &out) : out_(out) {}

    // Members of an object or items of a list: open, then each one, then close.
    void open(char bracket) {
        out_ += bracket;
        ++depth_;
        first_ = true;
    }
    // An empty list or object closes at once: "[]", "{}".
    void close(char bracket) {
        --depth_;
        if (!first_)
            newline();
        out_ += bracket;
        first_ = false;
    }
    void key(std::string_view name) {
        item();
        out_ += '"';
        out_ += name;
        out_ += "\": ";
    }
    void item() {
        if (!first_)
            out_ += ',';
        newline();
        first_ = false;
    }

    void string(std::string_view text) {
        out_ += '"';
        escape(text);
        out_ += '"';
    }
    void boolean(bool v) { out_ += v ? "true" : "false"; }
    void number(long long v) { out_ += std::to_string(v); }

private:
    void newline() {
        out_ += '\n';
        out_.append(static_cast<size_t>(depth_) * 2, ' ');
    }

    // Whether a byte is written as it is without a look at the bytes after it.
    static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

    // The end of the run of plain bytes from p: eight bytes at a time while
    // none of them is a control byte, a quote, a backslash or a byte of a
    // multi-byte character (paths are mostly such runs), then byte by byte.
    static const unsigned char *plainRun(const unsigned char *p, const unsigned char *end) {
        constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
        // A byte of x is zero: the exact test, without knowing which byte.
        auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, sizeof w);
            // Below 0x20 (exact when no byte has its high bit set, else the
            // last term already says so).
            uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
            if (below | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) | (w & kHigh))
                break;
            p += 8;
        }
        while (p < end && plain(*p))
            ++p;
        return p;
    }

    // As nlohmann escapes: the two-character forms, \u00xx for the other
    // control bytes below 0x20, everything else (valid UTF-8) as it is.
    void escape(std::string_view text) {
        const auto *p = reinterpret_cast<const unsigned char *>(text.data());
        const auto *end = p + text.size();
        const auto *begin = p;
        while (p < end) {
            const auto *run = plainRun(p, end);
            out_.append(reinterpret_cast<const char *>(p), static_cast<size_t>(run - p));
            p = run;
            if (p == end)
                break;
            unsigned char c = *p;
            if (c >= 0x80) {
                uint32_t cp;
                size_t n = vrex::sys::decodeUtf8(p, end, cp);
                if (n == 0)
                    throw InvalidText{static_cast<size_t>(p - begin), c};
                out_.append(reinterpret_cast<const char *>(p), n);
                p += n;
                continue;
            }
            ++p;
            switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 0xF];
            }
            }
        }
    }

    std::string &out_;
    int depth_ = 0;
    bool first_ = true;
};

void writeVariant(JsonWriter &w, const VariableTypes &v);
template <typename T, typename Field>
void writeField(JsonWriter &w, const T &v, const Field &field);

// One value of the model: its type says how (document_schema.h).
template <typename T>
void writeValue(JsonWriter &w, const T &v) {
    if constexpr (std::is_same_v<T, std::string>) {
        w.string(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.number(v);
    } else if constexpr (std::is_same_v<T, Interactive>) {
        w.string(interactiveName(v));
    } else if constexpr (std::is_same_v<T, VariableTypes>) {
        writeVariant(w, v);
    } else if constexpr (schema::Described<T>) {
        w.open('{');
        std::apply([&](const auto &...field) { (writeField(w, v.*field.member, field), ...); },
                   schema::Object<T>::fields);
        w.close('}');
    } else {
        w.open('[');
        for (const auto &item : v) {
            w.item();
            writeValue(w, item);
        }
        w.close(']');
    }
}

template <typename T, typename Field>
void writeField(JsonWriter &w, const T &v, const Field &field) {
    if (field.presence == schema::Presence::ReadOnly)
        return;
    if constexpr (requires { v.has_value(); }) {
        if (v.has_value()) {
            w.key(field.key);
            writeValue(w, *v);
        }
    } else {
        w.key(field.key);
        writeValue(w, v);
    }
}

void writeVariant(JsonWriter &w, const VariableTypes &v) {
    w.open('{');
    w.key(schema::kVariantTag);
    w.string(variableKindName(v.kind()));
    w.key(schema::kVariantPayload);
    if (const auto *uids = v.uidList())
        writeValue(w, *uids);
    else if (const auto *strings = v.stringList())
        writeValue(w, *strings);
    else
        writeValue(w, *v.containerValue());
    w.close('}');
}

// Roughly the size of the text: each string with its quotes, indentation
// and line end. Reserving it spares the copies of a growing buffer.
size_t estimatedSize(const Module &m) {
    size_t size = 512 + m.addon.size();
    for (const auto &child : m.modules)
        size += estimatedSize(child);
    for (const auto &rule : m.rules)
        size += 512 + rule.operation.size() + rule.subject.size() + rule.object.size() + rule.permission.size() * 32;
    for (const auto &var : m.variables) {
        size += 256 + var.name.size() + estimatedListBytes(var.value, 40);
    }
    return size;
}

}  // namespace

Result<std::string> dumpPolicy(const Policy &policy) {
    std::string out;
    size_t estimate = 1024;
    for (const auto &m : policy.modules)
        estimate += estimatedSize(m);
    out.reserve(estimate);
    JsonWriter w(out);
    try {
        writeValue(w, policy);
    } catch (const InvalidText &bad) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        return Error::foreign("invalid UTF-8 byte at index " + std::to_string(bad.at) + ": 0x" + kHex[bad.byte >> 4] +
                              kHex[bad.byte & 0xF])
            .context("when serializing policy to json");
    }
    out += '\n';
    return out;
}

}  // namespace zorva::scene
