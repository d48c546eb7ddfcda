// The two Engine API requests over the runtime's unix socket with libcurl:
// one easy handle per Client (its connection is reused), an overall time
// limit, and a write callback that ends the transfer once the reply passes
// its cap, so that no reply costs more memory than the cap.
#include "runtime_client/client.h"

#include <curl/curl.h>

#include <mutex>
#include <stdexcept>

#include "runtime_client/socket_check.h"
#include "sysutil/text.h"

namespace vrex::runtime {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_NOTHING) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
    });
}

struct Sink {
    std::string body;
    std::size_t cap = 0;
    bool overflow = false;
};

std::size_t writeBody(char *data, std::size_t size, std::size_t count, void *user) {
    auto *sink = static_cast<Sink *>(user);
    const std::size_t n = size * count;
    if (n > sink->cap - sink->body.size()) {
        sink->overflow = true;
        return 0;  // anything but n ends the transfer with CURLE_WRITE_ERROR
    }
    sink->body.append(data, n);
    return n;
}

}  // namespace

bool isTransportFailure(Failure f) {
    switch (f) {
        case Failure::UnsafeSocket:
        case Failure::Connect:
        case Failure::Timeout:
        case Failure::ReplyTooLarge:
        case Failure::Transport:
            return true;
        default:
            return false;
    }
}

const char *failureName(Failure f) {
    switch (f) {
        case Failure::None: return "none";
        case Failure::BadRequest: return "bad request";
        case Failure::UnsafeSocket: return "unsafe socket";
        case Failure::Connect: return "cannot connect";
        case Failure::Timeout: return "timeout";
        case Failure::ReplyTooLarge: return "reply too large";
        case Failure::Transport: return "transport";
        case Failure::HttpStatus: return "HTTP status";
        case Failure::BadReply: return "bad reply";
    }
    return "unknown";
}

struct Client::Exchange {
    Failure failure = Failure::None;
    long status = 0;
    std::string body;
    std::string error;
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
    globalInit();
    curl_ = curl_easy_init();
    if (!curl_) throw std::runtime_error("curl_easy_init failed");
}

Client::~Client() { curl_easy_cleanup(static_cast<CURL *>(curl_)); }

Client::Exchange Client::request(const std::string &path, std::size_t maxBytes) {
    Exchange ex;
    if (options_.verifySocket) {
        if (auto why = checkSocketPath(options_.socketPath); !why.empty()) {
            ex.failure = Failure::UnsafeSocket;
            ex.error = why;
            return ex;
        }
    }
    CURL *h = static_cast<CURL *>(curl_);
    curl_easy_reset(h);  // keeps the open connection, clears the last request's options
    Sink sink;
    sink.cap = maxBytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const long ms = static_cast<long>(options_.timeout.count());
    const std::string url = "http://localhost" + path;
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.socketPath.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK) {
        if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
            ex.failure = Failure::ReplyTooLarge;
            ex.error = "reply is larger than " + std::to_string(maxBytes) + " bytes";
        } else if (rc == CURLE_OPERATION_TIMEDOUT) {
            ex.failure = Failure::Timeout;
            ex.error = "no complete reply within " + std::to_string(ms) + " ms";
        } else if (rc == CURLE_COULDNT_CONNECT) {
            ex.failure = Failure::Connect;
            ex.error = "cannot connect to \"" + sys::escaped(options_.socketPath) + "\"";
        } else {
            ex.failure = Failure::Transport;
            ex.error = std::string(curl_easy_strerror(rc));
        }
        if (errbuf[0] && ex.failure != Failure::ReplyTooLarge) ex.error += ": " + sys::escapedPrefix(errbuf, 200);
        return ex;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
    ex.body = std::move(sink.body);
    return ex;
}

LookupResult Client::inspect(std::string_view id) {
    LookupResult r;
    if (!isFullId(id)) {
        r.failure = Failure::BadRequest;
        r.error = "container id is not 64 lowercase hex digits";
        return r;
    }
    Exchange ex = request("/containers/" + std::string(id) + "/json", options_.maxInspectReplyBytes);
    if (ex.failure != Failure::None) {
        r.failure = ex.failure;
        r.error = std::move(ex.error);
        return r;
    }
    if (ex.status == 404) {
        r.outcome = Outcome::NotFound;
        return r;
    }
    if (ex.status != 200) {
        r.failure = Failure::HttpStatus;
        r.error = "runtime answered HTTP " + std::to_string(ex.status);
        return r;
    }
    std::string why;
    if (!parseInspectReply(ex.body, r.info, why)) {
        r.failure = Failure::BadReply;
        r.error = std::move(why);
        return r;
    }
    if (!r.info.id.empty() && r.info.id != id) {
        r.info = ContainerInfo{};
        r.failure = Failure::BadReply;
        r.error = "reply is about another container";
        return r;
    }
    r.info.id = std::string(id);
    r.outcome = Outcome::Found;
    return r;
}

ListResult Client::list() {
    ListResult r;
    Exchange ex = request("/containers/json?all=1", options_.maxListReplyBytes);
    if (ex.failure != Failure::None) {
        r.failure = ex.failure;
        r.error = std::move(ex.error);
        return r;
    }
    if (ex.status != 200) {
        r.failure = Failure::HttpStatus;
        r.error = "runtime answered HTTP " + std::to_string(ex.status);
        return r;
    }
    std::string why;
    if (!parseListReply(ex.body, r.containers, why)) {
        r.failure = Failure::BadReply;
        r.error = std::move(why);
        return r;
    }
    r.ok = true;
    return r;
}

}  // namespace vrex::runtime
