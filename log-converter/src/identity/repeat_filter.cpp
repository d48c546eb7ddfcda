// The second half of LogConverter: whether a parsed record repeats one
// already written, and the hand-over of a new event to its renderer; the
// duplicate cache's state for a restart.
#include "convert/log_converter.h"

#include "base/logger.h"

#include "convert/converter_shared.h"
#include "identity/event_identity.h"
#include "base/event_text.h"
#include "identity/recent_keys.h"

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>

namespace vrex {

namespace {

using converter::kCacheLimit;

}  // namespace

void LogConverter::setOutputFormat(OutputFormat format, std::string_view host) {
    format_ = format;
    details_ = format == OutputFormat::Json;
    renderer_.setHost(host);
}

void LogConverter::buildKey(const ParseResult &result, std::string &key) const {
    std::string_view stamp = std::string_view(result.timestamp).substr(0, 16);
    key.clear();
    key.reserve(result.containerId.size() + result.path.size() + stamp.size() + 2);
    key.append(result.containerId).append("|").append(result.path).append("|").append(stamp);
}

std::string LogConverter::generateLogHash(const ParseResult &result) const {
    std::string key;
    if (result.valid)
        buildKey(result, key);
    return key;
}

namespace {

// The fixed-length head of a digest key: the second, the container id's
// length, the event's kind and its status.
constexpr size_t kDigestHead = 14;

void digestHead(const LogConverter::ParseResult &result, char (&head)[kDigestHead]) {
    const auto second = static_cast<uint64_t>(result.second);
    const auto idLength = static_cast<uint32_t>(result.containerId.size());
    for (int i = 0; i < 8; ++i)
        head[i] = static_cast<char>(second >> (8 * i));
    for (int i = 0; i < 4; ++i)
        head[8 + i] = static_cast<char>(idLength >> (8 * i));
    head[12] = static_cast<char>(result.eventType);
    head[13] = static_cast<char>(result.statusType);
}

}  // namespace

void LogConverter::buildDigestKey(const ParseResult &result, std::string &key) const {
    char head[kDigestHead];
    digestHead(result, head);
    key.clear();
    key.reserve(sizeof head + result.containerId.size() + result.path.size());
    key.append(head, sizeof head).append(result.containerId).append(result.path);
}

bool LogConverter::sameAsLastKey(const ParseResult &result) const {
    // Equal to the digest key built whole, compared piece by piece.
    const int slot = lastKeySlot(result);
    if (slot < 0 || !lastKeyCached_[slot])
        return false;
    std::string_view last = lastKey_[slot];
    const std::string_view id = result.containerId, path = result.path;
    if (last.size() != kDigestHead + id.size() + path.size())
        return false;
    char head[kDigestHead];
    digestHead(result, head);
    return last.substr(0, kDigestHead) == std::string_view(head, kDigestHead) &&
           last.substr(kDigestHead, id.size()) == id && last.substr(kDigestHead + id.size()) == path;
}

void LogConverter::forgetLastKeys() {
    for (bool &cached : lastKeyCached_)
        cached = false;
    recent_->clear();
}

bool LogConverter::isRepeat(const ParseResult &result) {
    if (sameAsLastKey(result))
        return true;
    buildDigestKey(result, key_);
    const uint64_t hash = RecentKeys::hashOf(key_);
    const bool recent = recent_->contains(key_, hash);
    bool repeat = recent;
    if (!recent) {
        const KeyDigest digest = digester_.digest(key_);
        repeat = seen_.contains(digest);
        if (!repeat) {
            seen_.insert(digest);
            if (seen_.size() > kCacheLimit) {
                seen_.clear();
                forgetLastKeys();
                trace({"Cleared duplicate cache (size limit reached)"});
                return false;
            }
        }
        recent_->remember(key_, hash);
    }
    if (const int slot = lastKeySlot(result); slot >= 0) {
        key_.swap(lastKey_[slot]);
        lastKeyCached_[slot] = true;
    }
    return repeat;
}

bool LogConverter::convertInto(const ParseResult &result, std::string &out) {
    if (!result.valid)
        return false;
    trace_ = tracing();
    if (isRepeat(result)) {
        ++duplicates_;
        if (logger_.isDebugEnabled()) {
            buildKey(result, key_);
            logger_.log(Logger::DEBUG, converter::concat({"Skipping duplicate log entry: ", escaped(key_)}));
        }
        return false;
    }
    if (!eventName(result.eventType) || !statusName(result.statusType))
        return false;
    out.clear();
    if (format_ == OutputFormat::Json) {
        renderer_.appendJson(result, out);
    } else {
        out.append(result.timestamp);
        EventRenderer::appendLineFields(result, out);
    }
    trace({"Output: ", out});
    return true;
}

DuplicateCacheState LogConverter::cacheState() const { return {digester_.key(), seen_.digests()}; }

DuplicateCacheState LogConverter::cacheStateWithout(const ParseResult &result) const {
    DuplicateCacheState state = cacheState();
    std::string key;
    buildDigestKey(result, key);
    const KeyDigest digest = digester_.digest(key);
    // As the table stores it: an all-zero digest reads back as {1, 0}.
    const KeyDigest stored = digest == KeyDigest{} ? KeyDigest{1, 0} : digest;
    std::erase(state.digests, stored);
    return state;
}

bool LogConverter::restoreCache(const DuplicateCacheState &state) {
    DigestSet restored(kCacheLimit);
    for (const KeyDigest &digest : state.digests) {
        if (restored.size() == kCacheLimit || restored.contains(digest))
            return false;
        restored.insert(digest);
    }
    seen_ = std::move(restored);
    digester_ = KeyDigester(state.key);
    forgetLastKeys();
    return true;
}

void LogConverter::startAfresh() {
    seen_.clear();
    digester_ = KeyDigester();
    forgetLastKeys();
}

int64_t LogConverter::utcOffset() const {
    if (haveCachedSecond_)
        return cachedOffset_;
    return localUtcOffset(static_cast<int64_t>(::time(nullptr)));
}

std::string LogConverter::convertToOutputFormat(const ParseResult &result) {
    std::string line;
    if (!convertInto(result, line))
        line.clear();
    return line;
}

}  // namespace vrex
