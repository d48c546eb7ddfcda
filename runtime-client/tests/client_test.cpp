// The client against a fake runtime that answers well or badly: what each
// reply gives, and that no reply costs more than the time limit.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_runtime.h"
#include "runtime_client/client.h"

namespace vrex::runtime {
namespace {

using testing::Behaviour;
using testing::FakeRuntime;
using Ms = std::chrono::milliseconds;

// A valid full id, 64 lowercase hex digits; the good replies name it, and the row about another
// container shows a different Id failing.
const std::string kId(64, 'a');

// Inserts name and labels into the JSON unescaped, so callers pass text already valid there;
// labels is a whole JSON object placed at Config.Labels.
std::string inspectBody(const std::string &name, const std::string &labels = "{}") {
    return R"({"Id":")" + kId + R"(","Name":")" + name +
           R"(","Image":"sha256:0123","Config":{"Image":"docker.io/library/nginx:1.25","Labels":)" + labels + "}}";
}

struct Row {
    const char *what;
    Behaviour behaviour;
    int status;
    std::string body;
    Outcome outcome;
    Failure failure;
    ContainerInfo info;  // compared when Found
};

// Argument order follows ContainerInfo's members: the third is the Config.Image value and the
// fourth the top-level Image.
ContainerInfo info(std::string name, std::string pod = {}, std::string ns = {}, std::string cname = {}) {
    return {kId, std::move(name), "docker.io/library/nginx:1.25", "sha256:0123", std::move(pod), std::move(ns),
            std::move(cname)};
}

TEST(RuntimeClient, InspectAgainstEachBehaviourOfTheRuntime) {
    // The JSON escapes decode to control bytes and a NUL, which the expected info keeps byte for
    // byte; the "other" label is not kept.
    const std::string k8s = R"({"io.kubernetes.pod.name":"p\u0001\n1","io.kubernetes.pod.namespace":"n\u0000s",)"
                            R"("io.kubernetes.container.name":"c\u001b[31m","other":"x"})";
    const std::string longName(300, 'n');
    // 3 MiB, large enough that both the announced and the chunked form must fail as too large.
    const std::string megaName(3u << 20, 'm');
    // 254 ASCII bytes and a 3-byte character: a cut at 256 bytes would split it.
    const std::string utf8Name = std::string(254, 'u') + "\u20ac" + "tail";
    // The cut rows expect a 256-byte cap: 300 'n' come back as 256, and the 3-byte character at
    // bytes 254 to 256 would be split, so only the 254 'u' remain.
    const std::vector<Row> rows = {
        {"correct reply", Behaviour::Reply, 200, inspectBody("/web1"), Outcome::Found, Failure::None, info("web1")},
        {"chunked reply", Behaviour::ChunkedReply, 200, inspectBody("/web1"), Outcome::Found, Failure::None,
         info("web1")},
        {"control bytes in labels", Behaviour::Reply, 200, inspectBody("/web1", k8s), Outcome::Found, Failure::None,
         info("web1", "p\x01\n1", std::string("n\0s", 3), "c\x1b[31m")},
        {"name over the cap is cut", Behaviour::Reply, 200, inspectBody("/" + longName), Outcome::Found,
         Failure::None, info(std::string(256, 'n'))},
        {"cut backs up to a character", Behaviour::Reply, 200, inspectBody("/" + utf8Name), Outcome::Found,
         Failure::None, info(std::string(254, 'u'))},
        {"no such container", Behaviour::Reply, 404, R"({"message":"no such container"})", Outcome::NotFound,
         Failure::None, {}},
        {"server error", Behaviour::Reply, 500, R"({"message":"boom"})", Outcome::Failed, Failure::HttpStatus, {}},
        {"invalid JSON", Behaviour::Reply, 200, R"({"Id":)", Outcome::Failed, Failure::BadReply, {}},
        {"invalid UTF-8", Behaviour::Reply, 200, "{\"Name\":\"/a\xff\"}", Outcome::Failed, Failure::BadReply, {}},
        {"reply about another container", Behaviour::Reply, 200, R"({"Id":")" + std::string(64, 'b') + R"("})",
         Outcome::Failed, Failure::BadReply, {}},
        {"name of megabytes, length announced", Behaviour::Reply, 200, inspectBody("/" + megaName), Outcome::Failed,
         Failure::ReplyTooLarge, {}},
        {"name of megabytes, chunked", Behaviour::ChunkedReply, 200, inspectBody("/" + megaName), Outcome::Failed,
         Failure::ReplyTooLarge, {}},
        {"100 MiB streamed", Behaviour::Stream, 200, {}, Outcome::Failed, Failure::ReplyTooLarge, {}},
        {"never answers", Behaviour::Silent, 200, {}, Outcome::Failed, Failure::Timeout, {}},
        {"slow drip", Behaviour::Drip, 200, {}, Outcome::Failed, Failure::Timeout, {}},
        {"closes at once", Behaviour::CloseAtOnce, 200, {}, Outcome::Failed, Failure::Transport, {}},
    };
    // One fake serves every row, reset by set before each, while each row builds a fresh client.
    FakeRuntime fake;
    // Silent and Drip must fail as Timeout, and every row must end within this plus the slack
    // below.
    const Ms timeout{300};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        fake.set(row.behaviour, row.status, row.body);
        // The last field is false so the socket path check is off; the checked client in the next
        // test shows it refusing the fake's socket.
        Client client({fake.socketPath(), timeout, std::size_t{1} << 20, std::size_t{16} << 20, false});
        const auto start = std::chrono::steady_clock::now();
        LookupResult r = client.inspect(kId);
        const auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(r.outcome, row.outcome) << r.error;
        EXPECT_EQ(r.failure, row.failure) << failureName(r.failure) << ": " << r.error;
        if (row.outcome == Outcome::Found) {
            EXPECT_EQ(r.info, row.info);
        }
        if (row.outcome == Outcome::Failed) {
            EXPECT_FALSE(r.error.empty());
        }
        // Generous slack: this bounds the time, it does not measure speed.
        EXPECT_LT(took, timeout + Ms(2000));
        // Every other behaviour must have received the inspect request for kId, with no query and
        // no other path.
        if (row.behaviour != Behaviour::CloseAtOnce) {
            EXPECT_EQ(fake.lastRequestLine(), "GET /containers/" + kId + "/json HTTP/1.1");
        }
    }
    // The stream was cut off near the cap, not read to its end.
    fake.set(Behaviour::Stream);
    Client client({fake.socketPath(), timeout, std::size_t{1} << 20, std::size_t{16} << 20, false});
    EXPECT_EQ(client.inspect(kId).failure, Failure::ReplyTooLarge);
    // Under 20 MiB of the 100 MiB stream was sent, so the client stopped reading soon after its
    // cap.
    EXPECT_LT(fake.bytesSent(), std::size_t{20} << 20);
}

TEST(RuntimeClient, RefusesWhatItMustNotSend) {
    FakeRuntime fake;
    fake.set(Behaviour::Reply, 200, inspectBody("/web1"));
    // With the check off, each refusal below can only come from the id itself.
    Client unchecked({fake.socketPath(), Ms(300), 1 << 20, 16 << 20, false});
    // Text with a path and query, 63 digits, uppercase and empty each fail the 64-lowercase-hex
    // rule, so none is sent and requests stays 0.
    for (const std::string &id : {std::string("../../version?"), std::string(63, 'a'), std::string(64, 'A'), std::string()}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(unchecked.inspect(id).failure, Failure::BadRequest);
    }
    EXPECT_EQ(fake.requests(), 0);
    // With the check on, a socket in a scratch directory under /tmp is refused
    // before anything is sent.
    Client checked({fake.socketPath(), Ms(300), 1 << 20, 16 << 20, true});
    LookupResult r = checked.inspect(kId);
    EXPECT_EQ(r.failure, Failure::UnsafeSocket);
    EXPECT_EQ(fake.requests(), 0);
    // A path that does not exist fails as Connect, since the check is off and nothing stops before
    // connecting.
    Client absent({fake.socketPath() + ".gone", Ms(300), 1 << 20, 16 << 20, false});
    EXPECT_EQ(absent.inspect(kId).failure, Failure::Connect);
}

TEST(RuntimeClient, ListsContainers) {
    FakeRuntime fake;
    // The first entry's Labels hold a "Names" key that must not be read as names, "short" is
    // dropped as not a full id, and the third entry is kept with an empty names list.
    fake.set(Behaviour::Reply, 200,
             R"([{"Id":")" + kId + R"(","Names":["/web1","/alias"],"Labels":{"Names":"x"}},)" + R"({"Id":"short"},)" +
                 R"({"Id":")" + std::string(64, 'b') + R"(","Names":[]}])");
    Client client({fake.socketPath(), Ms(300), 1 << 20, 16 << 20, false});
    ListResult r = client.list();
    ASSERT_TRUE(r.ok) << r.error;
    // all=1 asks for every container, not only running ones.
    EXPECT_EQ(fake.lastRequestLine(), "GET /containers/json?all=1 HTTP/1.1");
    // Leading slashes are stripped from names, and entries keep the reply's order.
    const std::vector<ListedContainer> want = {{kId, {"web1", "alias"}}, {std::string(64, 'b'), {}}};
    EXPECT_EQ(r.containers, want);
    // An object where an array is expected fails the whole list as BadReply.
    fake.set(Behaviour::Reply, 200, R"({"Id":"x"})");
    r = client.list();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure, Failure::BadReply);
}

}  // namespace
}  // namespace vrex::runtime
