#include "rules/stats_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "unique_fd.h"

namespace vorn {
namespace {

// A control socket that answers one connection with REPLY, in pieces as given, and then holds
// the connection open for at most a second.
class FakeDaemon {
  public:
    FakeDaemon(const std::string &path, std::string reply) : reply_(std::move(reply)) {
        listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ok_ = listener_ &&
              bind(listener_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) ==
                  0 &&
              listen(listener_.get(), 4) == 0;
        if (ok_) {
            thread_ = std::thread([this] { Serve(); });
        }
    }
    ~FakeDaemon() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool ok() const { return ok_; }
    const std::string &asked() const { return asked_; }

  private:
    void Serve() {
        pollfd entry{listener_.get(), POLLIN, 0};
        if (poll(&entry, 1, 2000) != 1) {
            return;
        }
        const UniqueFd peer(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char buffer[64];
        const ssize_t got = recv(peer.get(), buffer, sizeof buffer, 0);
        if (got > 0) {
            asked_.assign(buffer, static_cast<std::size_t>(got));
        }
        (void)!send(peer.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
        // Held open: a client that waits for the end marker must give up by its time limit.
        pollfd closed{peer.get(), POLLRDHUP, 0};
        poll(&closed, 1, 1000);
    }

    std::string reply_;
    UniqueFd listener_;
    bool ok_ = false;
    std::string asked_;
    std::thread thread_;
};

TEST(StatsClient, ReadsACompleteAnswerFromTheExpectedListener) {
    TempDir dir;
    const std::string path = dir.Path("ctl");
    std::string answer;
    {
        FakeDaemon daemon(path, "SourceName;SourceId;SourceInstance;State;Type;Number\n.\n");
        ASSERT_TRUE(daemon.ok());
        StatsPeer self;
        self.uid = geteuid();
        self.pid = getpid();
        EXPECT_TRUE(QueryStats(path, 2000, &answer, self));
        EXPECT_EQ(daemon.asked(), "STATS\n");
    }
    EXPECT_EQ(answer, "SourceName;SourceId;SourceInstance;State;Type;Number\n.\n");
}

// An answer without its end marker is not known to be whole, and a listener that is not the
// daemon's is not asked at all: neither counts.
TEST(StatsClient, RefusesAnIncompleteAnswerAndAStrangeListener) {
    TempDir dir;
    std::string answer = "untouched";
    {
        FakeDaemon daemon(dir.Path("cut"), "destination;d;;a;processed;1\n");
        ASSERT_TRUE(daemon.ok());
        EXPECT_FALSE(QueryStats(dir.Path("cut"), 300, &answer));
    }
    {
        FakeDaemon daemon(dir.Path("other"), "x\n.\n");
        ASSERT_TRUE(daemon.ok());
        StatsPeer someone_else;
        someone_else.pid = getpid() + 1;
        EXPECT_FALSE(QueryStats(dir.Path("other"), 300, &answer, someone_else));
    }
    EXPECT_FALSE(QueryStats(dir.Path("missing"), 300, &answer));
    EXPECT_EQ(answer, "untouched");
}

}  // namespace
}  // namespace vorn
