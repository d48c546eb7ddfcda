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
        if (curl_global_init(CURL_GLOBAL_NOTHING) != CURLE_OK)
            throw std::runtime_error("curl_global_init failed");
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
    case Failure::None:
        return "none";
    case Failure::BadRequest:
        return "bad request";
    case Failure::UnsafeSocket:
        return "unsafe socket";
    case Failure::Connect:
        return "cannot connect";
    case Failure::Timeout:
        return "timeout";
    case Failure::ReplyTooLarge:
        return "reply too large";
    case Failure::Transport:
        return "transport";
    case Failure::HttpStatus:
        return "HTTP status";
    case Failure::BadReply:
        return "bad reply";
    }
    return "unknown";
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
    globalInit();
    curl_ = curl_easy_init();
    if (!curl_)
        throw std::runtime_error("curl_easy_init failed");
}

Client::~Client() { curl_easy_cleanup(static_cast<CURL *>(curl_)); }

namespace {

// Why a request ends without a value: the failure a result carries, and its
// one-line message.
struct Refusal {
    Failure failure;
    std::string error;
};

template <typename R>
R refused(Refusal why) {
    R r;
    r.failure = why.failure;
    r.error = std::move(why.error);
    return r;
}

// The status and body of one GET of `path`, or the failure of the exchange.
struct Exchange {
    long status = 0;
    std::string body;
};

sys::Result<Exchange, Refusal> exchange(CURL *h, const ClientOptions &options, const std::string &path,
                                        std::size_t maxBytes) {
    if (options.verifySocket) {
        if (auto why = checkSocketPath(options.socketPath); !why.empty())
            return Refusal{Failure::UnsafeSocket, why};
    }
    curl_easy_reset(h);  // keeps the open connection, clears the last request's options
    Sink sink;
    sink.cap = maxBytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const long ms = static_cast<long>(options.timeout.count());
    const std::string url = "http://localhost" + path;
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options.socketPath.c_str());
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
        if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED)
            return Refusal{Failure::ReplyTooLarge, "reply is larger than " + std::to_string(maxBytes) + " bytes"};
        Refusal why;
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            why = {Failure::Timeout, "no complete reply within " + std::to_string(ms) + " ms"};
        } else if (rc == CURLE_COULDNT_CONNECT) {
            why = {Failure::Connect, "cannot connect to \"" + sys::escaped(options.socketPath) + "\""};
        } else {
            why = {Failure::Transport, std::string(curl_easy_strerror(rc))};
        }
        if (errbuf[0])
            why.error += ": " + sys::escapedPrefix(errbuf, 200);
        return why;
    }
    Exchange ex;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
    ex.body = std::move(sink.body);
    return ex;
}

// What `parse` makes of the body of a 200 reply. A failed exchange, any other
// status, and a body that does not parse end the request.
template <typename T>
sys::Result<T, Refusal> parsed(sys::Result<Exchange, Refusal> ex, sys::Result<T> (*parse)(std::string_view)) {
    if (!ex)
        return std::move(ex.error());
    if (ex->status != 200)
        return Refusal{Failure::HttpStatus, "runtime answered HTTP " + std::to_string(ex->status)};
    sys::Result<T> value = parse(ex->body);
    if (!value)
        return Refusal{Failure::BadReply, value.error().message()};
    return std::move(*value);
}

}  // namespace

LookupResult Client::inspect(std::string_view id) {
    if (!isFullId(id))
        return refused<LookupResult>({Failure::BadRequest, "container id is not 64 lowercase hex digits"});
    auto ex = exchange(static_cast<CURL *>(curl_), options_, "/containers/" + std::string(id) + "/json",
                       options_.maxInspectReplyBytes);
    LookupResult r;
    if (ex && ex->status == 404) {
        r.outcome = Outcome::NotFound;
        return r;
    }
    auto info = parsed(std::move(ex), parseInspectReply);
    if (!info)
        return refused<LookupResult>(std::move(info.error()));
    if (!info->id.empty() && info->id != id)
        return refused<LookupResult>({Failure::BadReply, "reply is about another container"});
    r.info = std::move(*info);
    r.info.id = std::string(id);
    r.outcome = Outcome::Found;
    return r;
}

ListResult Client::list() {
    auto containers =
        parsed(exchange(static_cast<CURL *>(curl_), options_, "/containers/json?all=1", options_.maxListReplyBytes),
               parseListReply);
    if (!containers)
        return refused<ListResult>(std::move(containers.error()));
    ListResult r;
    r.containers = std::move(*containers);
    r.ok = true;
    return r;
}

}  // namespace vrex::runtime
