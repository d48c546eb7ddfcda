// The container names in the JSON events, from a stand-in for the runtime's
// API socket under /run: names of containers it knows, escaped, none for one
// it does not know, and when it goes away events keep coming without names,
// counted in the metrics.
#include "daemon_fixture.h"

#include "convert/event_identity.h"

#include "fake_runtime.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace vrex::testing {
namespace {

using runtime::testing::FakeRuntime;

const std::string kWeb = std::string(63, 'a') + "1";
const std::string kPod = std::string(63, 'b') + "2";
const std::string kUnknown = std::string(63, 'c') + "3";
const std::string kLater = std::string(63, 'd') + "4";
// Quotes, commas, control bytes and a right-to-left override.
const std::string kHostilePod = "p\"o,d\x01\x1b[2J\xe2\x80\xae"
                                "exe.txt";

std::string inspectBody(const std::string &id, const std::string &name, const std::string &image,
                        const std::string &pod) {
    nlohmann::json body = {{"Id", id}, {"Name", "/" + name}, {"Image", "sha256:" + std::string(64, 'e')}};
    body["Config"]["Image"] = image;
    body["Config"]["Labels"] = nlohmann::json::object();
    if (!pod.empty()) {
        body["Config"]["Labels"]["io.kubernetes.pod.name"] = pod;
        body["Config"]["Labels"]["io.kubernetes.pod.namespace"] = "default";
    }
    return body.dump();
}

// The event lines of the output, by the file they name.
std::map<std::string, std::string> eventsByPath(const std::string &text) {
    std::map<std::string, std::string> events;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        const auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_object() && json.value("record", "") == "event")
            events[json.value("path", "")] = line;
    }
    return events;
}

std::optional<std::string> member(const std::string &line, const char *key) {
    const auto json = nlohmann::json::parse(line);
    if (!json.contains(key))
        return std::nullopt;
    return json[key].get<std::string>();
}

class DaemonNamesTest : public DaemonTest {};

TEST_F(DaemonNamesTest, EventsNameTheirContainersAndKeepComingWhenTheRuntimeGoesAway) {
    std::optional<FakeRuntime> runtime(std::in_place, "/run");
    runtime->setRoutes({
        {"/containers/" + kWeb + "/json", inspectBody(kWeb, "web1", "localhost/bb:1", "")},
        {"/containers/" + kPod + "/json", inspectBody(kPod, "k8s_app", "registry.local/app:2", kHostilePod)},
    });
    const std::string metrics = dir_->file("metrics.prom");
    writeConfig(true);
    appendText(config_, "output_format = json\nmetrics_file = " + metrics + "\nruntime_socket = " +
                            runtime->socketPath() + "\nruntime_timeout_ms = 1000\n");
    appendText(input_, "");
    Daemon daemon(config_, stderr_);
    ASSERT_TRUE(daemon.start()) << readOrEmpty(stderr_);

    const auto feed = [&](const std::string &id, const std::string &path) {
        appendText(input_, avcLine(id, "write", "\"" + path + "\"") + "\n");
    };
    feed(kWeb, "/w1");
    feed(kPod, "/p1");
    feed(kUnknown, "/u1");
    ASSERT_TRUE(waitUntil([&] { return eventsByPath(readOrEmpty(output_)).size() == 3; }, 20s))
        << readOrEmpty(output_);

    // The runtime's API service stops; events go on, named from the cache
    // where it holds the container, without names where not.
    runtime.reset();
    feed(kLater, "/l1");
    feed(kLater, "/l2");
    feed(kWeb, "/w2");
    ASSERT_TRUE(waitUntil([&] { return eventsByPath(readOrEmpty(output_)).size() == 6; }, 20s))
        << readOrEmpty(output_);
    EXPECT_EQ(daemon.stop(SIGTERM), 0);

    const std::string text = readOrEmpty(output_);
    const auto events = eventsByPath(text);
    struct Row {
        const char *path;
        std::optional<std::string> name, image, pod, podNamespace;
    } rows[] = {
        {"/w1", "web1", "localhost/bb:1", std::nullopt, std::nullopt},
        {"/p1", "k8s_app", "registry.local/app:2", kHostilePod, "default"},
        {"/u1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"/l1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"/l2", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"/w2", "web1", "localhost/bb:1", std::nullopt, std::nullopt},
    };
    for (const Row &row : rows) {
        ASSERT_TRUE(events.count(row.path)) << row.path << "\n" << text;
        const std::string &line = events.at(row.path);
        EXPECT_EQ(member(line, "container_name"), row.name) << line;
        EXPECT_EQ(member(line, "image"), row.image) << line;
        EXPECT_EQ(member(line, "pod"), row.pod) << line;
        EXPECT_EQ(member(line, "namespace"), row.podNamespace) << line;
        // Read back by the replay's quicker reader, as the library reads it.
        EXPECT_TRUE(isWrittenForm(line)) << line;
    }
    // Right after the id, and nothing of the hostile name raw in the file.
    EXPECT_NE(events.at("/w1").find("\"container_id\":\"" + kWeb +
                                    "\",\"container_name\":\"web1\",\"image\":\"localhost/bb:1\",\"event\":"),
              std::string::npos)
        << events.at("/w1");
    for (unsigned char c : text)
        EXPECT_FALSE(c < 0x20 && c != '\n') << "a control byte in the event log";
    EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);

    // The two events of the container first seen after the stop; not the
    // one the runtime answered "no such container" for.
    EXPECT_NE(readOrEmpty(metrics).find("\nvrex_log_converter_enrich_missed_total 2\n"), std::string::npos)
        << readOrEmpty(metrics);
    EXPECT_TRUE(daemon.logged("container runtime lookup failed")) << readOrEmpty(stderr_);
}

}  // namespace
}  // namespace vrex::testing
