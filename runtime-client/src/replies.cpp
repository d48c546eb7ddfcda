// Streaming readers of the inspect and list replies: the parser hands every
// value to a handler that keeps the few fields wanted, so that the memory a
// reply costs is the reply itself and the fields, never a document tree.
#include "runtime_client/replies.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

namespace vrex::runtime {

namespace {

using json = nlohmann::json;

// Keys longer than any key looked for are kept as this, so that a key of a
// megabyte is not copied into the path.
constexpr std::size_t kMaxKeptKey = 64;

std::string stripSlash(std::string s) {
    if (!s.empty() && s[0] == '/') s.erase(0, 1);
    return s;
}

// Cuts to kMaxTextBytes, backing up to the start of the UTF-8 character the
// cut would split.
std::string capped(std::string s) {
    if (s.size() <= kMaxTextBytes) return s;
    std::size_t cut = kMaxTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    return s;
}

// The parts of the handler both readers share: the stack of open objects and
// arrays, each object with the key of the value being read.
struct Frame {
    bool object;
    std::string key;
};

class BaseHandler {
public:
    explicit BaseHandler(std::string &error) : error_(error) {}

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t &) { return true; }
    bool binary(json::binary_t &) { return true; }
    bool key(json::string_t &k) {
        frames_.back().key = k.size() <= kMaxKeptKey ? k : std::string();
        return true;
    }
    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &) {
        if (error_.empty()) error_ = "reply is not valid JSON (at byte " + std::to_string(position) + ")";
        return false;
    }

protected:
    bool push(bool object) {
        if (frames_.size() >= kMaxJsonDepth) return fail("reply is nested deeper than " + std::to_string(kMaxJsonDepth));
        frames_.push_back({object, {}});
        return true;
    }
    bool fail(std::string why) {
        if (error_.empty()) error_ = std::move(why);
        return false;
    }
    // True when the open containers are objects entered through `keys`, and
    // the value being read is the member `last` of the innermost.
    bool at(std::initializer_list<std::string_view> keys, std::string_view last) const {
        if (frames_.size() != keys.size() + 1) return false;
        std::size_t i = 0;
        for (auto k : keys) {
            if (!frames_[i].object || frames_[i].key != k) return false;
            ++i;
        }
        return frames_.back().object && frames_.back().key == last;
    }

    std::vector<Frame> frames_;
    std::string &error_;
};

class InspectHandler : public BaseHandler {
public:
    InspectHandler(ContainerInfo &out, std::string &error) : BaseHandler(error), out_(out) {}

    bool start_object(std::size_t) { return push(true); }
    bool end_object() {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (frames_.empty()) return fail("reply is not a JSON object");
        return push(false);
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    bool string(json::string_t &s) {
        if (frames_.empty()) return fail("reply is not a JSON object");
        if (at({}, "Id")) {
            if (!isFullId(s)) return fail("reply's Id is not 64 lowercase hex digits");
            out_.id = s;
        } else if (at({}, "Name")) {
            out_.name = capped(stripSlash(std::move(s)));
        } else if (at({}, "Image")) {
            out_.imageId = capped(std::move(s));
        } else if (at({"Config"}, "Image")) {
            out_.imageName = capped(std::move(s));
        } else if (at({"Config", "Labels"}, "io.kubernetes.pod.name")) {
            out_.podName = capped(std::move(s));
        } else if (at({"Config", "Labels"}, "io.kubernetes.pod.namespace")) {
            out_.podNamespace = capped(std::move(s));
        } else if (at({"Config", "Labels"}, "io.kubernetes.container.name")) {
            out_.containerName = capped(std::move(s));
        }
        return true;
    }
    bool scalarAtTop() { return frames_.empty() ? fail("reply is not a JSON object") : true; }
    bool null() { return scalarAtTop(); }
    bool boolean(bool) { return scalarAtTop(); }
    bool number_integer(json::number_integer_t) { return scalarAtTop(); }
    bool number_unsigned(json::number_unsigned_t) { return scalarAtTop(); }
    bool number_float(json::number_float_t, const json::string_t &) { return scalarAtTop(); }

private:
    ContainerInfo &out_;
};

class ListHandler : public BaseHandler {
public:
    ListHandler(std::vector<ListedContainer> &out, std::string &error) : BaseHandler(error), out_(out) {}

    bool start_object(std::size_t) {
        if (frames_.empty()) return fail("reply is not a JSON array");
        if (frames_.size() == 1) current_ = ListedContainer{};
        return push(true);
    }
    bool end_object() {
        frames_.pop_back();
        if (frames_.size() == 1) {
            if (out_.size() >= kMaxListedContainers)
                return fail("reply lists more than " + std::to_string(kMaxListedContainers) + " containers");
            if (isFullId(current_.id)) out_.push_back(std::move(current_));
        }
        return true;
    }
    bool start_array(std::size_t) { return push(false); }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    bool string(json::string_t &s) {
        if (frames_.empty()) return fail("reply is not a JSON array");
        if (frames_.size() == 2 && !frames_[0].object && frames_[1].object && frames_[1].key == "Id") {
            current_.id = s.size() <= 64 ? s : std::string();
        } else if (frames_.size() == 3 && !frames_[0].object && frames_[1].object && frames_[1].key == "Names" &&
                   !frames_[2].object) {
            if (current_.names.size() >= kMaxNamesPerContainer)
                return fail("reply gives a container more than " + std::to_string(kMaxNamesPerContainer) + " names");
            current_.names.push_back(capped(stripSlash(std::move(s))));
        }
        return true;
    }
    bool scalarAtTop() { return frames_.empty() ? fail("reply is not a JSON array") : true; }
    bool null() { return scalarAtTop(); }
    bool boolean(bool) { return scalarAtTop(); }
    bool number_integer(json::number_integer_t) { return scalarAtTop(); }
    bool number_unsigned(json::number_unsigned_t) { return scalarAtTop(); }
    bool number_float(json::number_float_t, const json::string_t &) { return scalarAtTop(); }

private:
    std::vector<ListedContainer> &out_;
    ListedContainer current_;
};

}  // namespace

bool isFullId(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool parseInspectReply(std::string_view text, ContainerInfo &out, std::string &error) {
    out = ContainerInfo{};
    error.clear();
    InspectHandler handler(out, error);
    if (!json::sax_parse(text.begin(), text.end(), &handler, json::input_format_t::json, true)) {
        if (error.empty()) error = "reply is not valid JSON";
        out = ContainerInfo{};
        return false;
    }
    return true;
}

bool parseListReply(std::string_view text, std::vector<ListedContainer> &out, std::string &error) {
    out.clear();
    error.clear();
    ListHandler handler(out, error);
    if (!json::sax_parse(text.begin(), text.end(), &handler, json::input_format_t::json, true)) {
        if (error.empty()) error = "reply is not valid JSON";
        out.clear();
        return false;
    }
    return true;
}

}  // namespace vrex::runtime
