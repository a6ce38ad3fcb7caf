// vornsyslog-webui: the appliance's remote-log settings page, served on the public host API
// (vornsc.h) alone, so that it shows an appliance developer everything a page needs. The key
// names come from the build's shared facts (vorn_facts.h), as the page's own files have them.
//
//   GET  /                 the page, with a token of its own
//   GET  /api/settings     the settings file's values
//   POST /api/check        problems of some values, by key
//   POST /api/save         writes values through the library
//   POST /api/test         starts a connection test; GET /api/test/ID follows it;
//   POST /api/test/ID/cancel ends it
//   GET  /api/status       the forwarder's state, both destinations' counters, the relay's
//                          drops and the last error
//   POST /api/service      start, stop or restart the forwarder
//
// Every POST needs the page's token in X-Vorn-Token and the page's own Origin; the admin's
// authentication belongs to a reverse proxy in front (docs/settings-page.md).
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <vornsc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "guard.h"
#include "http_server.h"
#include "status_json.h"
#include "vorn_facts.h"

namespace webui {
// The page's files, embedded at build time (assets.cpp).
extern const char kIndexHtml[];
// Handed to httplib as a const char *, so the text ends at its first NUL byte; kIndexHtml is
// turned into a string the same way in Page.
extern const char kAppJs[];
extern const char kStyleCss[];
}  // namespace webui

namespace {

using nlohmann::json;
using webui::Guard;
using webui::HttpServer;
using webui::TokenStore;

// Bodies are small JSON objects; values are at most what the file holds.
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr std::size_t kMaxValue = VORNSC_VALUE_MAX;
// The eight keys and the twelve extension keys, with room to spare.
constexpr std::size_t kMaxPairs = 24;
// Finished tests kept for their pages to read; a running one is never dropped.
constexpr std::size_t kKeptTests = 8;

// Indexed by the library's stage number in Advance and Json, so the order here must follow the
// VORNSC_STAGE_ constants, as that of kResultNames must follow VORNSC_RESULT_. A stage added in
// the library needs a name at the same position.
const char *const kStageNames[] = {"waiting", "resolving", "connecting",
                                   "tls",     "sent",      "confirmed"};
const char *const kResultNames[] = {"running", "delivered", "sent", "failed", "cancelled", "busy"};

// The line and its newline go out in one fprintf call, so lines logged by several request threads
// at once do not mix. The text passes through %s, so a percent sign in a path or an argument is
// printed as it is.
void Log(const std::string &line) {
    std::fprintf(stderr, "vornsyslog-webui: %s\n", line.c_str());
    std::fflush(stderr);
}

// Owns what a vornsc_ call answers.
template <typename T, void (*Free)(T *)>
struct Owned {
    // Given to the library as &p to be filled. The destructor runs Free on it on whichever return
    // path the caller takes, also when p is still null.
    T *p = nullptr;
    Owned() = default;
    // A copy would free the same pointer twice. Deleting it also leaves the type without a move,
    // so an Owned stays in the scope that made it.
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() { Free(p); }
};
using Problems = Owned<vornsc_problems, vornsc_problems_free>;

// Copies the library's text into the JSON, so the result no longer depends on the vornsc_problems.
// No problems give an empty array, not null, and the page can loop over it either way.
json ProblemsJson(const vornsc_problems *problems) {
    json list = json::array();
    for (std::size_t i = 0; i < vornsc_problems_count(problems); ++i) {
        list.push_back({{"key", vornsc_problem_key(problems, i)},
                        {"code", vornsc_problem_code(problems, i)},
                        {"message", vornsc_problem_message(problems, i)}});
    }
    return list;
}

void Reply(httplib::Response &res, int status, const json &body) {
    res.status = status;
    // Invalid UTF-8 from a file is replaced rather than thrown on.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void Refuse(httplib::Response &res, int status, const std::string &why) {
    Reply(res, status, {{"error", why}});
}

// A body's {"settings": {KEY: VALUE, ...}} as pairs; false with *why for anything else. The
// strings live in *storage.
bool ReadPairs(const json &body, std::vector<std::pair<std::string, std::string>> *storage,
               std::string *why) {
    if (!body.is_object() || !body.contains("settings") || !body["settings"].is_object()) {
        *why = "the body must be a JSON object with a \"settings\" object";
        return false;
    }
    const json &settings = body["settings"];
    if (settings.size() > kMaxPairs) {
        *why = "too many settings";
        return false;
    }
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        if (!it.value().is_string() || it.key().size() > 64 ||
            it.value().get_ref<const std::string &>().size() > kMaxValue) {
            *why =
                "every setting must be a string of at most " + std::to_string(kMaxValue) + " bytes";
            return false;
        }
        storage->emplace_back(it.key(), it.value().get<std::string>());
    }
    return true;
}

// The pairs borrow the characters of kept and copy nothing. kept must therefore outlive them, and
// its strings must not change afterwards; Save edits the port before it calls this for that
// reason.
std::vector<vornsc_pair> AsPairs(const std::vector<std::pair<std::string, std::string>> &kept) {
    std::vector<vornsc_pair> pairs;
    for (const auto &[key, value] : kept) {
        pairs.push_back({key.c_str(), value.c_str()});
    }
    return pairs;
}

// One connection test, followed by a thread of ours that records the stages as the library
// reports them: those that began and those that completed.
struct TestRun {
    int id = 0;
    bool tls = false;
    bool udp = false;
    std::mutex mutex;
    vornsc_test *handle = nullptr;
    int stage = VORNSC_STAGE_WAITING;
    int result = VORNSC_RESULT_RUNNING;
    unsigned begun = 0;
    unsigned done = 0;
    std::string key;
    std::string reason;
    // Must be joined before the TestRun goes, as destroying a joinable std::thread ends the
    // program. TestStart does so when it drops an old run, ~App for the rest.
    std::thread watcher;

    // The stages the test's settings give it: a handshake with TLS only, a connection and a
    // confirmation over TCP only. One that does not apply is never shown, whatever is reported.
    unsigned Applicable() const {
        unsigned stages =
            VORNSC_STAGE_BIT(VORNSC_STAGE_RESOLVING) | VORNSC_STAGE_BIT(VORNSC_STAGE_SENT);
        if (!udp) {
            stages |= VORNSC_STAGE_BIT(VORNSC_STAGE_CONNECTING) |
                      VORNSC_STAGE_BIT(VORNSC_STAGE_CONFIRMED);
        }
        if (tls) {
            stages |= VORNSC_STAGE_BIT(VORNSC_STAGE_TLS);
        }
        return stages;
    }

    void Look() {
        stage = vornsc_test_stage(handle);
        begun = vornsc_test_stages_begun(handle) & Applicable();
        done = vornsc_test_stages_done(handle) & Applicable();
    }

    static json Names(unsigned stages) {
        json names = json::array();
        for (int s = VORNSC_STAGE_RESOLVING; s <= VORNSC_STAGE_CONFIRMED; ++s) {
            if ((stages & VORNSC_STAGE_BIT(s)) != 0) {
                names.push_back(kStageNames[s]);
            }
        }
        return names;
    }

    void Watch() {
        const int fd = vornsc_test_fd(handle);
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            poll(&ready, 1, 250);
            std::uint64_t clear;
            while (read(fd, &clear, sizeof(clear)) == sizeof(clear)) {
            }
            std::lock_guard<std::mutex> lock(mutex);
            Look();
            result = vornsc_test_result(handle);
            if (result != VORNSC_RESULT_RUNNING) {
                key = vornsc_test_key(handle);
                reason = vornsc_test_reason(handle);
                break;
            }
        }
        // The library finishes the test's stop in its free; the result is known already.
        vornsc_test *done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = handle;
        }
        vornsc_test_free(done);
        std::lock_guard<std::mutex> lock(mutex);
        handle = nullptr;
    }

    json Json() {
        std::lock_guard<std::mutex> lock(mutex);
        return {{"id", id},
                {"tls", tls},
                {"udp", udp},
                {"stage", kStageNames[stage]},
                {"begun", Names(begun)},
                {"done", Names(done)},
                {"result", kResultNames[result]},
                {"key", key},
                {"reason", reason},
                {"finished", handle == nullptr}};
    }

    void Cancel() {
        std::lock_guard<std::mutex> lock(mutex);
        // A non-null handle is not enough, since Watch may be freeing it; the result tells the two
        // cases apart. The outcome of a cancel comes in through Watch, so Json called right after
        // this can still say "running".
        if (handle != nullptr && result == VORNSC_RESULT_RUNNING) {
            vornsc_test_cancel(handle);
        }
    }
};

class App {
  public:
    App(std::string settings_file, Guard guard)
        : settings_file_(std::move(settings_file)), guard_(std::move(guard)) {}

    ~App() {
        std::lock_guard<std::mutex> lock(tests_mutex_);
        // Cancelling first keeps the join from waiting for a test to run its full course; for a
        // finished one both steps are quick. Joining under tests_mutex_ cannot deadlock because
        // Watch never takes that mutex.
        for (auto &[id, run] : tests_) {
            run->Cancel();
            if (run->watcher.joinable()) {
                run->watcher.join();
            }
        }
    }

    void Routes(httplib::Server &server);

  private:
    bool Allowed(const httplib::Request &req, httplib::Response &res);
    bool ReadBody(const httplib::ContentReader &reader, httplib::Response &res, json *body);
    void Page(httplib::Response &res);
    void Settings(httplib::Response &res);
    void Check(const json &body, const std::string &who, httplib::Response &res);
    void Save(const json &body, const std::string &who, httplib::Response &res);
    void TestStart(const json &body, const std::string &who, httplib::Response &res);
    std::shared_ptr<TestRun> FindTest(const std::string &id);
    void Status(httplib::Response &res);
    void Service(const json &body, const std::string &who, httplib::Response &res);

    std::string settings_file_;
    Guard guard_;
    TokenStore tokens_;
    std::mutex tests_mutex_;
    // Ordered by id, and ids only grow, so begin() is the oldest run. The shared_ptr lets a
    // request go on using a run that has just been dropped from the map.
    std::map<int, std::shared_ptr<TestRun>> tests_;
    int next_test_ = 1;
};

// Every request must name this page as its Host; a changing one also carries the page's token
// and Origin. Refused requests change nothing and are answered 403. All of it is decided from
// the headers, before any of a body is read; a refused request's body is never read, and its
// connection ends after the answer.
bool App::Allowed(const httplib::Request &req, httplib::Response &res) {
    const std::string host = req.get_header_value("Host");
    const bool reads = req.method == "GET" || req.method == "HEAD";
    const std::string length = req.get_header_value("Content-Length");
    if (reads && (req.has_header("Transfer-Encoding") ||
                  length.find_first_not_of('0') != std::string::npos)) {
        // The server leaves a GET's body unread: the connection ends with its answer, so that
        // the body is never taken for a request of its own.
        HttpServer::EndConnectionAfterReply();
    }
    if (!guard_.HostAllowed(host)) {
        HttpServer::EndConnectionAfterReply();
        Refuse(res, 403, "this page answers only to its own address");
        return false;
    }
    if (reads) {
        return true;
    }
    if (req.method != "POST") {
        HttpServer::EndConnectionAfterReply();
        Refuse(res, 405, "only GET and POST are answered");
        return false;
    }
    if (!guard_.OriginAllowed(req.get_header_value("Origin"), host) ||
        !tokens_.Valid(req.get_header_value("X-Vorn-Token"))) {
        HttpServer::EndConnectionAfterReply();
        Log("refused a " + req.method + " of " + req.path + " from " + req.remote_addr +
            ": no matching token and origin");
        Refuse(res, 403, "refused: the request did not come from this page (reload it)");
        return false;
    }
    const bool digits = length.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || length.size() > 9 || (!length.empty() && std::stoul(length) > kMaxBody)) {
        HttpServer::EndConnectionAfterReply();
        Refuse(res, 413, "the body is larger than " + std::to_string(kMaxBody / 1024) + " KiB");
        return false;
    }
    return true;
}

// An allowed POST's body as JSON, read up to kMaxBody whatever its framing (a length, chunks,
// until the end of the connection, compressed); false with the answer given when it is larger,
// cannot be read or is not JSON.
bool App::ReadBody(const httplib::ContentReader &reader, httplib::Response &res, json *body) {
    std::string text;
    bool too_large = false;
    const bool read = reader([&](const char *data, std::size_t size) {
        if (size > kMaxBody - text.size()) {
            too_large = true;
            return false;
        }
        text.append(data, size);
        return true;
    });
    if (too_large || !read) {
        // The rest of the body stays unread: the connection ends with this answer.
        HttpServer::EndConnectionAfterReply();
        too_large ? Refuse(res, 413,
                           "the body is larger than " + std::to_string(kMaxBody / 1024) + " KiB")
                  : Refuse(res, 400, "the body could not be read");
        return false;
    }
    *body = json::parse(text, nullptr, false);
    if (body->is_discarded()) {
        Refuse(res, 400, "the body is not JSON");
        return false;
    }
    return true;
}

void App::Page(httplib::Response &res) {
    const std::string token = tokens_.Issue();
    // A page sent without a token would load normally, but its later POSTs would be refused, so
    // the failure is shown here instead.
    if (token.empty()) {
        Refuse(res, 500, "no random token could be made");
        return;
    }
    std::string page = webui::kIndexHtml;
    const std::string mark = "@TOKEN@";
    const std::size_t at = page.find(mark);
    // Only the first mark is replaced, seven characters by the token, so the page must carry its
    // token in a single place. Without a mark the page goes out unchanged.
    if (at != std::string::npos) {
        page.replace(at, mark.size(), token);
    }
    // A stored copy would bring back an old token. TokenStore drops that one after enough later
    // page loads, and the page's POSTs would then get 403.
    res.set_header("Cache-Control", "no-store");
    res.set_content(page, "text/html; charset=utf-8");
}

void App::Settings(httplib::Response &res) {
    Owned<vornsc_settings, vornsc_settings_free> settings;
    const int rc = vornsc_settings_load(settings_file_.c_str(), &settings.p);
    json values = json::object();
    if (rc == VORNSC_OK) {
        for (std::size_t i = 0; i < vornsc_settings_count(settings.p); ++i) {
            values[vornsc_settings_key(settings.p, i)] = vornsc_settings_value(settings.p, i);
        }
    } else if (rc == VORNSC_E_NOFILE) {
        // What a save would write for keys not given.
        for (const char *key : vorn_facts::kKeys) {
            values[key] = "";
        }
        values[VORN_KEY_ENABLE] = "no";
        values[VORN_KEY_TRANS] = "tcp";
        values[VORN_KEY_SSL] = "0";
    } else {
        Reply(res, 500, {{"error", "the settings file cannot be read"}, {"file", settings_file_}});
        return;
    }
    // A file holds port 0 for no port; the form shows that as empty.
    if (values[VORN_KEY_PORT] == "0") {
        values[VORN_KEY_PORT] = "";
    }
    Reply(res, 200, {{"file", settings_file_}, {"exists", rc == VORNSC_OK}, {"settings", values}});
}

void App::Check(const json &body, const std::string &, httplib::Response &res) {
    std::vector<std::pair<std::string, std::string>> kept;
    std::string why;
    if (!ReadPairs(body, &kept, &why)) {
        Refuse(res, 400, why);
        return;
    }
    const bool for_test = body.value("for_test", false);
    const std::vector<vornsc_pair> pairs = AsPairs(kept);
    Problems problems;
    const int rc =
        vornsc_check(pairs.data(), pairs.size(), for_test ? VORNSC_CHECK_FOR_TEST : 0, &problems.p);
    if (rc != VORNSC_OK && rc != VORNSC_E_INVALID) {
        Refuse(res, 500, "the values could not be checked");
        return;
    }
    Reply(res, 200, {{"problems", ProblemsJson(problems.p)}});
}

void App::Save(const json &body, const std::string &who, httplib::Response &res) {
    std::vector<std::pair<std::string, std::string>> kept;
    std::string why;
    if (!ReadPairs(body, &kept, &why)) {
        Refuse(res, 400, why);
        return;
    }
    // The form shows no port as empty; the file holds it as 0.
    for (auto &[key, value] : kept) {
        if (key == VORN_KEY_PORT && value.empty()) {
            value = "0";
        }
    }
    const std::vector<vornsc_pair> pairs = AsPairs(kept);
    Problems problems;
    const int rc =
        vornsc_settings_save(settings_file_.c_str(), pairs.data(), pairs.size(), &problems.p);
    Log("save by " + who + ": " + (rc == VORNSC_OK ? "saved" : "not saved"));
    if (rc == VORNSC_OK) {
        Reply(res, 200, {{"saved", true}, {"problems", json::array()}});
    } else if (rc == VORNSC_E_INVALID) {
        Reply(res, 422, {{"saved", false}, {"problems", ProblemsJson(problems.p)}});
    } else {
        Reply(res, 500,
              {{"saved", false},
               {"problems", json::array()},
               {"error", "the settings file could not be written"}});
    }
}

void App::TestStart(const json &body, const std::string &who, httplib::Response &res) {
    std::vector<std::pair<std::string, std::string>> kept;
    std::string why;
    if (!ReadPairs(body, &kept, &why)) {
        Refuse(res, 400, why);
        return;
    }
    auto run = std::make_shared<TestRun>();
    bool ssl = false;
    for (const auto &[key, value] : kept) {
        ssl = ssl || (key == VORN_KEY_SSL && value == "1");
        run->udp = run->udp || (key == VORN_KEY_TRANS && value == "udp");
    }
    // A handshake belongs to TLS over TCP only.
    run->tls = ssl && !run->udp;
    std::lock_guard<std::mutex> lock(tests_mutex_);
    for (const auto &[id, other] : tests_) {
        if (!other->Json()["finished"].get<bool>()) {
            Refuse(res, 409, "a connection test is running already");
            return;
        }
    }
    const std::vector<vornsc_pair> pairs = AsPairs(kept);
    if (vornsc_test_start(pairs.data(), pairs.size(), 0, &run->handle) != VORNSC_OK) {
        Refuse(res, 500, "the test could not be started");
        return;
    }
    run->id = next_test_++;
    run->watcher = std::thread([raw = run.get()] { raw->Watch(); });
    while (tests_.size() >= kKeptTests) {
        tests_.begin()->second->watcher.join();
        tests_.erase(tests_.begin());
    }
    tests_[run->id] = run;
    Log("test " + std::to_string(run->id) + " started by " + who);
    Reply(res, 200, run->Json());
}

std::shared_ptr<TestRun> App::FindTest(const std::string &id) {
    std::lock_guard<std::mutex> lock(tests_mutex_);
    // The routes let through one to nine digits, at most 999999999, which fits a 32-bit int. Ids
    // start at 1, so 0 finds nothing.
    const auto it = tests_.find(std::atoi(id.c_str()));
    return it == tests_.end() ? nullptr : it->second;
}

void App::Status(httplib::Response &res) {
    Owned<vornsc_status, vornsc_status_free> status;
    if (vornsc_status_read(&status.p) != VORNSC_OK) {
        Refuse(res, 500, "the status could not be read");
        return;
    }
    const vornsc_status *s = status.p;
    webui::StatusFacts facts;
    facts.state = vornsc_status_state(s);
    facts.pid = vornsc_status_pid(s);
    facts.destinations = vornsc_status_destinations(s);
    facts.first = {vornsc_status_server(s),
                   vornsc_status_port(s),
                   vornsc_status_transport(s),
                   vornsc_status_tls(s),
                   vornsc_status_counter(s, VORNSC_COUNTER_PROCESSED),
                   vornsc_status_counter(s, VORNSC_COUNTER_DROPPED),
                   vornsc_status_counter(s, VORNSC_COUNTER_QUEUED)};
    facts.second = {vornsc_status_server2(s),
                    vornsc_status_port2(s),
                    vornsc_status_transport2(s),
                    vornsc_status_tls2(s),
                    vornsc_status_counter2(s, VORNSC_COUNTER_PROCESSED),
                    vornsc_status_counter2(s, VORNSC_COUNTER_DROPPED),
                    vornsc_status_counter2(s, VORNSC_COUNTER_QUEUED)};
    facts.disk_bytes = vornsc_status_counter(s, VORNSC_COUNTER_DISK_BYTES);
    facts.relay = vornsc_status_relay(s);
    facts.relay_dropped = vornsc_status_counter(s, VORNSC_COUNTER_RELAY_DROPPED);
    facts.changed = vornsc_status_changed(s);
    facts.last_error = vornsc_status_last_error(s);
    facts.unknown_reason = vornsc_status_unknown_reason(s);
    // A fresh appliance: no settings file yet, and no status file since the forwarder has not
    // run since boot.
    Owned<vornsc_settings, vornsc_settings_free> settings;
    facts.configured = vornsc_settings_load(settings_file_.c_str(), &settings.p) != VORNSC_E_NOFILE;
    struct stat info {};
    facts.status_file = !(stat(VORN_FORWARD_STATUS_FILE, &info) != 0 && errno == ENOENT);
    Reply(res, 200, webui::StatusJson(facts));
}

void App::Service(const json &body, const std::string &who, httplib::Response &res) {
    static const std::map<std::string, int> kActions = {{"start", VORNSC_SERVICE_START},
                                                        {"stop", VORNSC_SERVICE_STOP},
                                                        {"restart", VORNSC_SERVICE_RESTART}};
    // Tested step by step so that a body of another shape, say a list or a numeric action, ends in
    // the 400 below instead of an exception.
    const auto action = body.is_object() && body.contains("action") && body["action"].is_string()
                            ? kActions.find(body["action"].get<std::string>())
                            : kActions.end();
    if (action == kActions.end()) {
        Refuse(res, 400, "action must be start, stop or restart");
        return;
    }
    Problems reasons;
    const int rc = vornsc_service(action->second, &reasons.p);
    // Logs the map's own key, so no text from the request gets into this word.
    Log(action->first + " by " + who + ": " + (rc == VORNSC_OK ? "done" : "failed"));
    Reply(res, rc == VORNSC_OK ? 200 : 500,
          {{"ok", rc == VORNSC_OK}, {"reasons", ProblemsJson(reasons.p)}});
}

void App::Routes(httplib::Server &server) {
    // Host, Origin, token and the body's size, for every request, before anything is read.
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        return Allowed(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                 : httplib::Server::HandlerResponse::Handled;
    });
    // A client that waits for "100 Continue" before its body hears the refusal instead.
    server.set_expect_100_continue_handler(
        [this](const httplib::Request &req, httplib::Response &res) {
            return Allowed(req, res) ? 100 : res.status;
        });
    // The page's own files only; no request ever reaches the file system.
    server.Get("/", [this](const httplib::Request &, httplib::Response &res) { Page(res); });
    const std::pair<const char *, std::pair<const char *, const char *>> kFiles[] = {
        {"/app.js", {webui::kAppJs, "text/javascript; charset=utf-8"}},
        {"/style.css", {webui::kStyleCss, "text/css; charset=utf-8"}}};
    for (const auto &[path, file] : kFiles) {
        server.Get(path, [file = file](const httplib::Request &, httplib::Response &res) {
            res.set_content(file.first, file.second);
        });
    }
    // Browsers ask for an icon; there is none, and the answer says so without a 404 in the log.
    server.Get("/favicon.ico",
               [](const httplib::Request &, httplib::Response &res) { res.status = 204; });
    server.Get("/api/settings",
               [this](const httplib::Request &, httplib::Response &res) { Settings(res); });
    server.Get("/api/status",
               [this](const httplib::Request &, httplib::Response &res) { Status(res); });
    server.Get(R"(/api/test/(\d{1,9}))",
               [this](const httplib::Request &req, httplib::Response &res) {
                   const auto run = FindTest(req.matches[1]);
                   run ? Reply(res, 200, run->Json()) : Refuse(res, 404, "no such test");
               });

    // The changing requests: JSON bodies, read by ReadBody within its bound and parsed without
    // exceptions.
    using Handler = void (App::*)(const json &, const std::string &, httplib::Response &);
    const std::pair<const char *, Handler> kPosts[] = {{"/api/save", &App::Save},
                                                       {"/api/test", &App::TestStart},
                                                       {"/api/service", &App::Service},
                                                       {"/api/check", &App::Check}};
    for (const auto &[path, handler] : kPosts) {
        server.Post(path,
                    [this, handler = handler](const httplib::Request &req, httplib::Response &res,
                                              const httplib::ContentReader &reader) {
                        json body;
                        if (ReadBody(reader, res, &body)) {
                            (this->*handler)(body, req.remote_addr, res);
                        }
                    });
    }
    server.Post(R"(/api/test/(\d{1,9})/cancel)",
                [this](const httplib::Request &req, httplib::Response &res,
                       const httplib::ContentReader &reader) {
                    // Its body means nothing, but is read as any other, within the bound.
                    json ignored;
                    if (!ReadBody(reader, res, &ignored)) {
                        return;
                    }
                    const auto run = FindTest(req.matches[1]);
                    if (!run) {
                        Refuse(res, 404, "no such test");
                        return;
                    }
                    run->Cancel();
                    Log("test " + std::to_string(run->id) + " cancelled by " + req.remote_addr);
                    Reply(res, 200, run->Json());
                });
    // Any other POST is answered without its body being read.
    server.Post(
        ".*", [](const httplib::Request &, httplib::Response &res, const httplib::ContentReader &) {
            HttpServer::EndConnectionAfterReply();
            Refuse(res, 404, "HTTP status 404");
        });
}

void Usage(FILE *to) {
    std::fprintf(to,
                 "usage: vornsyslog-webui [--listen ADDRESS:PORT] [--settings FILE] "
                 "[--origin URL]...\n"
                 "  --listen ADDRESS:PORT  where to serve the page (default 127.0.0.1:8470;\n"
                 "                         port 0: any free port, logged on the first line)\n"
                 "  --settings FILE        the settings file (default: the service's)\n"
                 "  --origin URL           the public origin of a reverse proxy in front,\n"
                 "                         e.g. https://appliance.example (repeatable)\n");
}

}  // namespace

int main(int argc, char **argv) {
    std::string listen = "127.0.0.1:8470";
    std::string settings_file;
    std::vector<std::string> origins;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--listen" && has_value) {
            listen = argv[++i];
        } else if (arg == "--settings" && has_value) {
            settings_file = argv[++i];
        } else if (arg == "--origin" && has_value) {
            origins.push_back(argv[++i]);
            if (!webui::IsOriginText(origins.back())) {
                Log("--origin: not an origin (scheme://host[:port] in lower case): " +
                    origins.back());
                return 2;
            }
        } else {
            Usage(stderr);
            return 2;
        }
    }
    std::string host;
    int port = 0;
    if (!webui::ParseListen(listen, &host, &port)) {
        Log("--listen: not ADDRESS:PORT with an IPv4 or IPv6 address ([::1]:8470): " + listen);
        return 2;
    }
    if (settings_file.empty()) {
        const char *named = std::getenv("VORN_SYSLOGCLIENT_DEFAULTS");
        const std::string defaults =
            named != nullptr && *named != '\0' ? named : VORN_DEFAULTS_FILE;
        std::string why;
        if (!webui::ResolveSettingsFile(defaults, VORN_SETTINGS_FILE, &settings_file, &why)) {
            Log(why);
            return 1;
        }
    }

    // Signals wait for a thread of their own; the server's threads never see them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    HttpServer server;
    server.set_payload_max_length(kMaxBody);
    server.set_keep_alive_max_count(100);
    server.set_default_headers(
        {{"X-Content-Type-Options", "nosniff"},
         {"X-Frame-Options", "DENY"},
         {"Referrer-Policy", "no-referrer"},
         {"Cache-Control", "no-store"},
         {"Content-Security-Policy",
          "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
          "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"}});
    // Errors of httplib's own (404, 413) get a fixed body that echoes nothing of the request.
    server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty()) {
            Reply(res, res.status, {{"error", "HTTP status " + std::to_string(res.status)}});
        }
    });
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res,
                                    std::exception_ptr) { Refuse(res, 500, "internal error"); });

    const int bound = server.Bind(host, port);
    if (bound <= 0) {
        Log("cannot listen on " + listen + ": " + std::strerror(errno));
        return 1;
    }
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    Log("listening on http://" + shown + ":" + std::to_string(bound) + "/ " +
        (webui::IsLoopback(host)
             ? "(loopback only: reachable from this machine alone)"
             : "(NOT loopback: reachable from the network; put an authenticating reverse proxy "
               "in front)"));
    Log("settings file: " + settings_file);

    auto app = std::make_unique<App>(settings_file, Guard(bound, origins));
    app->Routes(server);
    std::thread stopper([&server, &stop_signals] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        Log(std::string("stopping on ") + strsignal(signal_number));
        server.stop();
    });
    const bool served = server.listen_after_bind();
    if (!served) {
        // Ended for another reason than a signal: the stopper is freed the same way.
        kill(getpid(), SIGTERM);
    }
    stopper.join();
    // Tests still running are cancelled and their daemons ended before the program goes.
    app.reset();
    return 0;
}
