// The response functions shared by every entry point and by the plugin
// manager's side. GLib aborts on exhausted memory rather than throwing, so
// nothing here throws but a string copy while decoding, which is caught.
#include "zorva_scene_container_plugin_response.h"

#include <cstdlib>
#include <cstring>

#include "glib_helper.h"

using glib_helper::DictView;

namespace {

// The keys of a response, made on first use and released when the plug-in
// is unloaded (or the process ends).
struct ResponseKeys {
    GVariant *values[3];
    ResponseKeys()
        : values{g_variant_ref_sink(g_variant_new_string("code")), g_variant_ref_sink(g_variant_new_string("message")),
                 g_variant_ref_sink(g_variant_new_string("data"))} {}
    ~ResponseKeys() {
        for (GVariant *value : values)
            g_variant_unref(value);
    }
    ResponseKeys(const ResponseKeys &) = delete;
    ResponseKeys &operator=(const ResponseKeys &) = delete;
};

// A response's entries in order, built without a dictionary builder: every
// response has the same few keys, so their values are made once and shared
// (a value is never changed once made, and its count of references is
// atomic), and the entries go into the array at once.
class ResponseBuilder {
public:
    enum Key { Code, Message, Data };

    ResponseBuilder &add(Key key, GVariant *value) {
        static const ResponseKeys keys;
        if (value != nullptr)
            entries_[count_++] = g_variant_new_dict_entry(keys.values[key], g_variant_new_variant(value));
        return *this;
    }
    ResponseBuilder &addMessage(const char *message) {
        return add(Message, message != nullptr ? glib_helper::newValidString(message) : nullptr);
    }

    // The dictionary as a non-floating reference.
    GVariant *finish() {
        return g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), entries_, count_));
    }

private:
    GVariant *entries_[3] = {};
    gsize count_ = 0;
};

}  // namespace

GVariant *encode_plugin_response(int32_t code, const char *message) noexcept {
    return ResponseBuilder().add(ResponseBuilder::Code, g_variant_new_int32(code)).addMessage(message).finish();
}

GVariant *encode_plugin_response(int32_t code, const char *message, GVariant *data) noexcept {
    // Boxed once more, as a "v" value within the entry's own: the box sinks
    // a floating value and takes a reference to any other.
    return ResponseBuilder()
        .add(ResponseBuilder::Code, g_variant_new_int32(code))
        .addMessage(message)
        .add(ResponseBuilder::Data, data != nullptr ? g_variant_new_variant(data) : nullptr)
        .finish();
}

GVariant *encode_plugin_response(int32_t code, const char *message, int data) noexcept {
    return ResponseBuilder()
        .add(ResponseBuilder::Code, g_variant_new_int32(code))
        .addMessage(message)
        .add(ResponseBuilder::Data, g_variant_new_int32(data))
        .finish();
}

GVariant *encode_plugin_response(int32_t code, const char *message, const char *const *strings, int count) noexcept {
    return ResponseBuilder()
        .add(ResponseBuilder::Code, g_variant_new_int32(code))
        .addMessage(message)
        .add(ResponseBuilder::Data, glib_helper::newStringArray(strings, count))
        .finish();
}

GVariant *encode_plugin_response_for_code(int32_t code, const char *message) noexcept {
    return encode_plugin_response(code, code == 0 && message == nullptr ? "success" : message);
}

PluginResponse *decode_plugin_response(GVariant *response) noexcept {
    try {
        auto view = DictView::init(response);
        if (!view)
            return nullptr;
        auto code = view->getInt32("code");
        if (!code)
            return nullptr;
        auto message = view->getString("message");
        glib_helper::VariantPtr data(view->getVariant("data"));

        auto *decoded = static_cast<PluginResponse *>(std::calloc(1, sizeof(PluginResponse)));
        if (decoded == nullptr)
            return nullptr;
        decoded->code = *code;
        if (message) {
            decoded->message = static_cast<char *>(std::malloc(message->size() + 1));
            if (decoded->message == nullptr) {
                std::free(decoded);
                return nullptr;
            }
            std::memcpy(decoded->message, message->c_str(), message->size() + 1);
        }
        decoded->data = data.release();
        return decoded;
    } catch (...) {
        return nullptr;
    }
}

void free_plugin_response(PluginResponse *response) noexcept {
    if (response == nullptr)
        return;
    std::free(response->message);
    if (response->data != nullptr)
        g_variant_unref(response->data);
    std::free(response);
}
