// The container names in the JSON events, from a stand-in for the runtime's
// API socket under /run: names of containers it knows, escaped, none for one
// it does not know, and when it goes away events keep coming without names,
// counted in the metrics.
#include "daemon_fixture.h"

#include "convert/event_identity.h"

#include "fake_runtime.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

// The real runtime: podman with its API service, containers of a busybox
// image imported from /bin/busybox, its storage in the sandbox's scratch
// space and its run state under /run (the sandbox's), so that nothing of the
// host's podman is seen or touched.
class Podman {
public:
    Podman() : runDir_("/run/vrex-podman-" + std::to_string(::getpid())) {
        const std::string scratch = std::getenv("VREX_SANDBOX_SCRATCH");
        base_ = {"podman",     "--root",     scratch + "/podman-storage", "--runroot", runDir_ + "/runroot",
                 "--tmpdir",   runDir_ + "/libpod", "--storage-driver", "vfs", "--cgroup-manager", "cgroupfs",
                 "--runtime",  "runc"};
        std::filesystem::create_directories(runDir_);
        std::filesystem::permissions(runDir_, std::filesystem::perms(0755));
        image_ = scratch + "/bb.tar";
    }
    ~Podman() {
        stopService();
        for (const std::string &name : names_)
            run({"rm", "-f", "-t", "0", name});
    }

    ProcessResult run(std::vector<std::string> args) const {
        std::vector<std::string> argv = base_;
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }
    // Imports the image; the reason when it cannot.
    std::string importImage() {
        const std::string root = std::filesystem::path(image_).parent_path() / "bb-root";
        std::filesystem::create_directories(root + "/bin");
        std::filesystem::copy_file("/bin/busybox", root + "/bin/busybox",
                                   std::filesystem::copy_options::overwrite_existing);
        if (ProcessResult tar = runProcess({"tar", "-C", root, "-cf", image_, "."}); tar.exitCode != 0)
            return "tar: " + tar.err;
        ProcessResult imported = run({"import", image_, "localhost/bb:1"});
        return imported.exitCode == 0 ? std::string() : "podman import: " + imported.err;
    }
    // Starts a container sleeping; its full id, empty when it could not.
    std::string start(const std::string &name, const std::vector<std::string> &labels = {}) {
        std::vector<std::string> args = {"run", "-d", "--name", name, "--network", "none", "--ulimit",
                                         "nofile=1024:1024", "--ulimit", "nproc=1024:1024"};
        for (const std::string &label : labels)
            args.insert(args.end(), {"--label", label});
        args.insert(args.end(), {"localhost/bb:1", "/bin/busybox", "sleep", "300"});
        names_.push_back(name);
        ProcessResult r = run(args);
        std::string id = r.out.substr(0, r.out.find('\n'));
        return r.exitCode == 0 && id.size() == 64 ? id : std::string();
    }
    // The API service on a socket of its own; false when it does not listen.
    bool startService() {
        std::vector<std::string> argv = base_;
        argv.insert(argv.end(), {"system", "service", "--time", "0", "unix://" + socket()});
        service_ = ::fork();
        if (service_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char *> args;
            for (std::string &a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        return service_ > 0 && waitUntil([&] { return std::filesystem::exists(socket()); }, 20s);
    }
    void stopService() {
        if (service_ <= 0)
            return;
        ::kill(service_, SIGTERM);
        int status = 0;
        ::waitpid(service_, &status, 0);
        service_ = -1;
    }
    std::string socket() const { return runDir_ + "/api.sock"; }
    std::vector<std::string> running() const {
        std::vector<std::string> ids;
        const ProcessResult r = run({"ps", "-a", "-q", "--no-trunc"});
        for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
            ids.push_back(r.out.substr(at, end - at));
        return ids;
    }

private:
    std::string runDir_, image_;
    std::vector<std::string> base_, names_;
    pid_t service_ = -1;
};

TEST_F(DaemonNamesTest, TheRealRuntimeNamesItsContainersUntilItsServiceStops) {
    if (runProcess({"sh", "-c", "command -v podman && command -v runc"}).exitCode != 0)
        GTEST_SKIP() << "podman and runc are not installed (scripts/install-deps.sh installs them)";
    std::vector<std::string> ids;
    {
        Podman podman;
        if (const std::string why = podman.importImage(); !why.empty())
            GTEST_SKIP() << "podman cannot run here: " << why;
        const std::string web = podman.start("web1");
        if (web.empty())
            GTEST_SKIP() << "podman cannot start a container here";
        const std::string pod = podman.start("k8s_app", {"io.kubernetes.pod.name=" + kHostilePod,
                                                        "io.kubernetes.pod.namespace=team,\"a\""});
        const std::string later = podman.start("web3");
        ASSERT_FALSE(pod.empty());
        ASSERT_FALSE(later.empty());
        ASSERT_TRUE(podman.startService());

        const std::string metrics = dir_->file("metrics.prom");
        writeConfig(true);
        appendText(config_, "output_format = json\nmetrics_file = " + metrics + "\nruntime_socket = " +
                                podman.socket() + "\nruntime_timeout_ms = 1000\n");
        appendText(input_, "");
        Daemon daemon(config_, stderr_);
        ASSERT_TRUE(daemon.start()) << readOrEmpty(stderr_);
        const auto feed = [&](const std::string &id, const std::string &path) {
            appendText(input_, avcLine(id, "write", "\"" + path + "\"") + "\n");
        };
        feed(web, "/w1");
        feed(pod, "/p1");
        ASSERT_TRUE(waitUntil([&] { return eventsByPath(readOrEmpty(output_)).size() == 2; }, 20s));

        // The API service stops: events keep coming, without the names of a
        // container not asked about before.
        podman.stopService();
        feed(later, "/l1");
        feed(later, "/l2");
        feed(web, "/w2");
        ASSERT_TRUE(waitUntil([&] { return eventsByPath(readOrEmpty(output_)).size() == 5; }, 20s))
            << readOrEmpty(output_);
        EXPECT_EQ(daemon.stop(SIGTERM), 0);

        const auto events = eventsByPath(readOrEmpty(output_));
        for (const char *path : {"/w1", "/w2"}) {
            EXPECT_EQ(member(events.at(path), "container_name"), "web1") << events.at(path);
            EXPECT_EQ(member(events.at(path), "image"), "localhost/bb:1") << events.at(path);
            EXPECT_EQ(member(events.at(path), "pod"), std::nullopt) << events.at(path);
        }
        EXPECT_EQ(member(events.at("/p1"), "container_name"), "k8s_app");
        EXPECT_EQ(member(events.at("/p1"), "pod"), kHostilePod) << events.at("/p1");
        EXPECT_EQ(member(events.at("/p1"), "namespace"), "team,\"a\"") << events.at("/p1");
        for (const char *path : {"/l1", "/l2"})
            EXPECT_EQ(member(events.at(path), "container_name"), std::nullopt) << events.at(path);
        for (const auto &[path, line] : events)
            EXPECT_TRUE(isWrittenForm(line)) << line;
        EXPECT_NE(readOrEmpty(metrics).find("\nvrex_log_converter_enrich_missed_total 2\n"), std::string::npos);
        ids = podman.running();
        EXPECT_EQ(ids.size(), 3u);
    }
    // No container left behind.
    Podman after;
    EXPECT_EQ(after.running(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vrex::testing
