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
    if (!s.empty() && s[0] == '/')
        s.erase(0, 1);
    return s;
}

// Cuts to kMaxTextBytes, backing up to the start of the UTF-8 character the
// cut would split.
std::string capped(std::string s) {
    if (s.size() <= kMaxTextBytes)
        return s;
    std::size_t cut = kMaxTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        --cut;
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
    // `shape` names what the reply must be at its top: "a JSON object".
    explicit BaseHandler(const char *shape) : shape_(shape) {}

    // A scalar, or a string other readers keep, may stand only inside the
    // reply's top value.
    bool null() { return inside(); }
    bool boolean(bool) { return inside(); }
    bool number_integer(json::number_integer_t) { return inside(); }
    bool number_unsigned(json::number_unsigned_t) { return inside(); }
    bool number_float(json::number_float_t, const json::string_t &) { return inside(); }
    bool binary(json::binary_t &) { return true; }
    bool key(json::string_t &k) {
        frames_.back().key = k.size() <= kMaxKeptKey ? k : std::string();
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &) {
        return fail("reply is not valid JSON (at byte " + std::to_string(position) + ")");
    }

    // The first failure met, or "reply is not valid JSON" when the parser
    // stopped without naming one.
    sys::Failure failure() && {
        return sys::Failure(error_.empty() ? std::string("reply is not valid JSON") : std::move(error_));
    }

protected:
    bool inside() { return frames_.empty() ? fail(std::string("reply is not ") + shape_) : true; }
    bool push(bool object) {
        if (frames_.size() >= kMaxJsonDepth)
            return fail("reply is nested deeper than " + std::to_string(kMaxJsonDepth));
        frames_.push_back({object, {}});
        return true;
    }
    bool fail(std::string why) {
        if (error_.empty())
            error_ = std::move(why);
        return false;
    }
    // True when the open containers are objects entered through `keys`, and
    // the value being read is the member `last` of the innermost.
    bool at(std::initializer_list<std::string_view> keys, std::string_view last) const {
        if (frames_.size() != keys.size() + 1)
            return false;
        std::size_t i = 0;
        for (auto k : keys) {
            if (!frames_[i].object || frames_[i].key != k)
                return false;
            ++i;
        }
        return frames_.back().object && frames_.back().key == last;
    }

    std::vector<Frame> frames_;

private:
    const char *shape_;
    std::string error_;
};

class InspectHandler : public BaseHandler {
public:
    InspectHandler() : BaseHandler("a JSON object") {}

    bool start_object(std::size_t) { return push(true); }
    bool end_object() {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return inside() && push(false); }
    bool string(json::string_t &s) {
        if (!inside())
            return false;
        if (at({}, "Id")) {
            if (!isFullId(s))
                return fail("reply's Id is not 64 lowercase hex digits");
            out.id = s;
        } else if (at({}, "Name")) {
            out.name = capped(stripSlash(std::move(s)));
        } else if (at({}, "Image")) {
            out.imageId = capped(std::move(s));
        } else if (at({"Config"}, "Image")) {
            out.imageName = capped(std::move(s));
        } else if (at({"Config", "Labels"}, "io.kubernetes.pod.name")) {
            out.podName = capped(std::move(s));
        } else if (at({"Config", "Labels"}, "io.kubernetes.pod.namespace")) {
            out.podNamespace = capped(std::move(s));
        } else if (at({"Config", "Labels"}, "io.kubernetes.container.name")) {
            out.containerName = capped(std::move(s));
        }
        return true;
    }

    ContainerInfo out;
};

class ListHandler : public BaseHandler {
public:
    ListHandler() : BaseHandler("a JSON array") {}

    bool start_object(std::size_t) {
        if (!inside())
            return false;
        if (frames_.size() == 1)
            current_ = ListedContainer{};
        return push(true);
    }
    bool end_object() {
        frames_.pop_back();
        if (frames_.size() == 1) {
            if (out.size() >= kMaxListedContainers)
                return fail("reply lists more than " + std::to_string(kMaxListedContainers) + " containers");
            if (isFullId(current_.id))
                out.push_back(std::move(current_));
        }
        return true;
    }
    bool start_array(std::size_t) { return push(false); }
    bool string(json::string_t &s) {
        if (!inside())
            return false;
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

    std::vector<ListedContainer> out;

private:
    ListedContainer current_;
};

// Runs the parser with `handler` over the whole text: what it kept, or the
// first failure (and nothing of what it kept).
template <typename Handler>
auto parseWith(std::string_view text) -> sys::Result<decltype(Handler::out)> {
    Handler handler;
    if (!json::sax_parse(text.begin(), text.end(), &handler, json::input_format_t::json, true))
        return std::move(handler).failure();
    return std::move(handler.out);
}

}  // namespace

bool isFullId(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

sys::Result<ContainerInfo> parseInspectReply(std::string_view text) { return parseWith<InspectHandler>(text); }

sys::Result<std::vector<ListedContainer>> parseListReply(std::string_view text) { return parseWith<ListHandler>(text); }

}  // namespace vrex::runtime
