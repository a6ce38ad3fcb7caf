// A delayed and lossy link made in the kernel, for tests and benchmarks that must see real round
// trips: two network namespaces of this process, each with a tap device (eth0) on a switch of its
// own, the two switches joined by a wire filter that delays and drops frames in each direction.
// TCP's handshake, ACKs and FINs cross the delay like the data does; nothing answers locally.
// Needs root (or the capabilities for network namespaces and taps), /dev/net/tun and Debian's
// vde2 programs; it must be set up before the process starts any thread.
#ifndef VORN_TESTS_E2E_KERNEL_LINK_H
#define VORN_TESTS_E2E_KERNEL_LINK_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vorn::test {

class E2eEnv;

// Addresses on the link; the namespaces are the test's own, so documentation ranges serve.
extern const char kNearIpv4[];
extern const char kFarIpv4[];
extern const char kNearIpv6[];
extern const char kFarIpv6[];

struct LinkShape {
    double near_to_far_ms = 0;
    double far_to_near_ms = 0;
    double loss_percent = 0;  // of the frames in each direction

    double RoundTripSeconds() const { return (near_to_far_ms + far_to_near_ms) / 1000; }
};

enum class LinkState {
    kReady,
    kUnavailable,  // this machine cannot make one: skip
    kBroken,       // made, but it does not delay as asked: fail
};

class KernelLink {
  public:
    KernelLink() = default;
    KernelLink(const KernelLink &) = delete;
    KernelLink &operator=(const KernelLink &) = delete;
    // Puts the calling thread back where SetUp found it, ends the switches and the filter (by
    // pid) and removes the namespaces.
    ~KernelLink();

    // Makes the link named tag (letters and digits, unique within this process), its sockets and
    // logs under dir, and checks it: a TCP connect from near to far takes one round trip, over
    // IPv4 and IPv6. The calling thread stays where it was. Once per object.
    LinkState SetUp(const std::string &tag, const std::string &dir, const LinkShape &shape,
                    std::string *why);

    // Moves the calling thread (and so every process it starts from then on) into a namespace.
    bool EnterNear() const;
    bool EnterFar() const;
    // Back into the namespace that SetUp was called in.
    bool Leave() const;

    // The two namespaces' names (under /run/netns), for programs that join them by path.
    const std::string &NearName() const { return namespaces_.at(0); }
    const std::string &FarName() const { return namespaces_.at(1); }

    // The shortest TCP connect of the self-check, in seconds.
    double MeasuredConnect() const { return measured_connect_; }
    const LinkShape &Shape() const { return shape_; }

  private:
    bool StartInNamespace(int netns_fd, const std::vector<std::string> &argv,
                          const std::string &log, std::string *why);
    LinkState CheckRoundTrip(bool ipv6, std::string *why);

    std::string tag_;
    std::string dir_;
    LinkShape shape_;
    std::vector<std::string> namespaces_;  // names made by SetUp, to remove
    int origin_fd_ = -1;
    int near_fd_ = -1;
    int far_fd_ = -1;
    // The children's stdin: they end at its EOF, so at this process's end too.
    int hold_read_fd_ = -1;
    int hold_fd_ = -1;
    std::vector<pid_t> children_;
    double measured_connect_ = 0;
};

// Signs DIR/link-server.pem and .key for the far addresses with the CA that
// E2eEnv::MakeCertificates made (DIR/ca.pem).
bool MakeLinkCertificate(const E2eEnv &env);

// A syslog-ng receiver of env in the far namespace of link: proto udp, tcp or tls (then with the
// link's certificate), on the far address of the family.
bool StartFarReceiver(E2eEnv &env, const KernelLink &link, const std::string &name,
                      const std::string &proto, bool ipv6, int port);

}  // namespace vorn::test

#endif
