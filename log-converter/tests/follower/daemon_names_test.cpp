// The container names in the JSON events, from the container runtime: podman
// and its API service when they run here (else a stand-in for the socket
// under /run, answering what podman would), the daemon fed records carrying
// the containers' real ids. Names of containers it knows, escaped; none for
// one it does not know; when the service stops, events keep coming, named
// from the cache where it holds the container, the others without names and
// counted in the metrics.
#include "daemon_fixture.h"

#include "identity/event_identity.h"
#include "render/json_record.h"

#include "fake_runtime.h"
#include "runtime_client/replies.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>

namespace vrex::testing {
namespace {

// Quotes, commas, control bytes and a right-to-left override.
const std::string kHostilePod = "p\"o,d\x01\x1b[2J\xe2\x80\xae"
                                "exe.txt";
const std::string kImage = "localhost/bb:1";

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
    return json.contains(key) ? std::optional(json[key].get<std::string>()) : std::nullopt;
}

// The runtime's side: containers started by name with labels ("key=value"),
// and the API service on a socket under /run.
class TestRuntime {
public:
    virtual ~TestRuntime() = default;
    // The container's full id.
    virtual std::string start(const std::string &name, const std::vector<std::string> &labels) = 0;
    virtual void startService() = 0;
    virtual void stopService() = 0;
    virtual std::string socket() const = 0;
};

// podman with its storage in the sandbox's scratch space and its run state
// under the sandbox's /run, so that nothing of the host's podman is seen or
// touched; a busybox image imported from /bin/busybox.
class Podman final : public TestRuntime {
public:
    Podman() : runDir_("/run/vrex-podman-" + std::to_string(::getpid())) {
        const std::string scratch = std::getenv("VREX_SANDBOX_SCRATCH");
        base_ = {"podman", "--root", scratch + "/podman-storage", "--runroot", runDir_ + "/runroot", "--tmpdir",
                 runDir_ + "/libpod", "--storage-driver", "vfs", "--cgroup-manager", "cgroupfs", "--runtime", "runc"};
        std::filesystem::create_directories(runDir_);
        std::filesystem::permissions(runDir_, std::filesystem::perms(0755));
    }
    ~Podman() override {
        stopService();
        for (const std::string &name : names_)
            run({"rm", "-f", "-t", "0", name});
    }
    // True when podman runs a container of the image here.
    bool works() {
        const std::string root = std::string(std::getenv("VREX_SANDBOX_SCRATCH")) + "/bb-root";
        std::filesystem::create_directories(root + "/bin");
        std::filesystem::copy_file("/bin/busybox", root + "/bin/busybox");
        return runProcess({"sh", "-c", "command -v podman && command -v runc"}).exitCode == 0 &&
               runProcess({"tar", "-C", root, "-cf", root + ".tar", "."}).exitCode == 0 &&
               run({"import", root + ".tar", kImage}).exitCode == 0 &&
               run(runArgs({"--rm"}, {"/bin/busybox", "true"})).exitCode == 0;
    }
    // "run" with the options every container here takes (no network, limits
    // the sandbox's own allow), the image and the command.
    static std::vector<std::string> runArgs(std::vector<std::string> options, const std::vector<std::string> &command) {
        options.insert(options.begin(), "run");
        options.insert(options.end(), {"--network", "none", "--ulimit", "nofile=1024:1024", "--ulimit",
                                       "nproc=1024:1024", kImage});
        options.insert(options.end(), command.begin(), command.end());
        return options;
    }
    ProcessResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), base_.begin(), base_.end());
        return runProcess(args);
    }
    std::string start(const std::string &name, const std::vector<std::string> &labels) override {
        std::vector<std::string> options = {"-d", "--name", name};
        for (const std::string &label : labels)
            options.insert(options.end(), {"--label", label});
        names_.push_back(name);
        const ProcessResult r = run(runArgs(options, {"/bin/busybox", "sleep", "300"}));
        return r.exitCode == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
    }
    void startService() override {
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
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(socket()); }, 20s));
    }
    void stopService() override {
        if (service_ <= 0)
            return;
        ::kill(service_, SIGTERM);
        ::waitpid(service_, nullptr, 0);
        service_ = -1;
    }
    std::string socket() const override { return runDir_ + "/api.sock"; }
    std::vector<std::string> containers() const {
        std::vector<std::string> ids;
        const ProcessResult r = run({"ps", "-a", "-q", "--no-trunc"});
        for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
            ids.push_back(r.out.substr(at, end - at));
        return ids;
    }

private:
    std::string runDir_;
    std::vector<std::string> base_, names_;
    pid_t service_ = -1;
};

// The stand-in: what podman's service says of the same containers.
class StandIn final : public TestRuntime {
public:
    std::string start(const std::string &name, const std::vector<std::string> &labels) override {
        const std::string id = std::string(63, static_cast<char>('a' + routes_.size())) + "0";
        nlohmann::json body = {{"Id", id}, {"Name", "/" + name}, {"Image", "sha256:" + std::string(64, 'e')}};
        body["Config"] = {{"Image", kImage}, {"Labels", nlohmann::json::object()}};
        for (const std::string &label : labels)
            body["Config"]["Labels"][label.substr(0, label.find('='))] = label.substr(label.find('=') + 1);
        routes_["/containers/" + id + "/json"] = body.dump();
        return id;
    }
    void startService() override {
        runtime_.emplace("/run");
        runtime_->setRoutes(routes_);
        socket_ = runtime_->socketPath();
    }
    void stopService() override { runtime_.reset(); }
    std::string socket() const override { return socket_; }

private:
    std::map<std::string, std::string> routes_;
    std::optional<runtime::testing::FakeRuntime> runtime_;
    std::string socket_;
};

class DaemonNamesTest : public DaemonTest {};

TEST_F(DaemonNamesTest, EventsNameTheirContainersUntilTheRuntimesServiceStops) {
    auto podman = std::make_unique<Podman>();
    std::unique_ptr<TestRuntime> runtime;
    if (podman->works())
        runtime = std::move(podman);
    else
        runtime = std::make_unique<StandIn>();
    std::cerr << "runtime: " << (podman ? "the stand-in (podman does not run here)" : "podman") << "\n";
    const std::string web = runtime->start("web1", {});
    const std::string pod = runtime->start(
        "k8s_app", {"io.kubernetes.pod.name=" + kHostilePod, "io.kubernetes.pod.namespace=team,\"a\""});
    const std::string later = runtime->start("web3", {});
    ASSERT_TRUE(vrex::runtime::isFullId(web) && vrex::runtime::isFullId(pod) && vrex::runtime::isFullId(later));
    runtime->startService();
    const std::string unknown(64, 'f');

    const std::string metrics = dir_->file("metrics.prom");
    writeConfig(true);
    appendText(config_, "output_format = json\nmetrics_file = " + metrics + "\nruntime_socket = " + runtime->socket() +
                            "\nruntime_timeout_ms = 1000\n");
    appendText(input_, "");
    Daemon daemon(config_, stderr_);
    ASSERT_TRUE(daemon.start()) << readOrEmpty(stderr_);
    const auto feed = [&](const std::string &id, const std::string &path) {
        appendText(input_, avcLine(id, "write", "\"" + path + "\"") + "\n");
    };
    feed(web, "/w1");
    feed(pod, "/p1");
    feed(unknown, "/u1");
    ASSERT_TRUE(waitUntil([&] { return eventsByPath(readOrEmpty(output_)).size() == 3; }, 20s));
    runtime->stopService();
    feed(later, "/l1");
    feed(later, "/l2");
    feed(web, "/w2");
    ASSERT_TRUE(waitUntil([&] { return eventsByPath(readOrEmpty(output_)).size() == 6; }, 20s))
        << readOrEmpty(output_);
    EXPECT_EQ(daemon.stop(SIGTERM), 0);

    const std::string text = readOrEmpty(output_);
    const auto events = eventsByPath(text);
    const std::optional<std::string> none;
    const struct {
        const char *path;
        std::optional<std::string> name, image, pod, podNamespace;
    } rows[] = {
        {"/w1", "web1", kImage, none, none},
        {"/p1", "k8s_app", kImage, kHostilePod, "team,\"a\""},
        {"/u1", none, none, none, none},
        {"/l1", none, none, none, none},
        {"/l2", none, none, none, none},
        {"/w2", "web1", kImage, none, none},
    };
    for (const auto &row : rows) {
        const std::string &line = events.at(row.path);
        EXPECT_EQ(member(line, "container_name"), row.name) << line;
        EXPECT_EQ(member(line, "image"), row.image) << line;
        EXPECT_EQ(member(line, "pod"), row.pod) << line;
        EXPECT_EQ(member(line, "namespace"), row.podNamespace) << line;
        // Read back by the replay's quicker reader, as the library reads it.
        EXPECT_TRUE(isWrittenForm(line)) << line;
    }
    // Right after the id, and nothing of the hostile label raw in the file.
    EXPECT_NE(events.at("/w1").find("\"container_id\":\"" + web + "\",\"container_name\":\"web1\",\"image\":\"" +
                                    kImage + "\",\"event\":"),
              std::string::npos)
        << events.at("/w1");
    EXPECT_EQ(std::count_if(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 && c != '\n'; }), 0);
    EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
    // The two events of the container first seen after the stop; not the
    // one the runtime answered "no such container" for.
    EXPECT_NE(readOrEmpty(metrics).find("\nvrex_log_converter_enrich_missed_total 2\n"), std::string::npos)
        << readOrEmpty(metrics);
    EXPECT_TRUE(daemon.logged("container runtime lookup failed")) << readOrEmpty(stderr_);

    // No container left behind.
    if (auto *real = dynamic_cast<Podman *>(runtime.get())) {
        EXPECT_EQ(real->containers().size(), 3u);
        runtime.reset();
        EXPECT_EQ(Podman().containers(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace vrex::testing
