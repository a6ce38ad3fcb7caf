// The page's HTTP server: Debian's cpp-httplib, with the listening socket, the connections'
// options and their end taken in hand. The library listens with a backlog of 5, leaves Nagle's
// algorithm on, and after a reply goes on parsing whatever of a refused body is still in the
// connection; this server listens with a backlog of kBacklog, sends every reply at once, and ends
// a connection whose body was refused unread.
#ifndef VORN_WEBUI_HTTP_SERVER_H
#define VORN_WEBUI_HTTP_SERVER_H

#include <httplib.h>

#include <string>

namespace webui {

class HttpServer : public httplib::Server {
  public:
    // 50 browsers opening their connections at once must not overflow it.
    static constexpr int kBacklog = 512;
    // A thread serves one connection at a time, kept alive between requests: as many as
    // browsers keep connections open at once, so that none waits for another's to end.
    static constexpr std::size_t kThreads = 64;

    HttpServer();

    // Binds HOST (an address literal) and PORT (0: a free one) and listens; the port bound, or
    // -1 with errno.
    int Bind(const std::string &host, int port);

    // From a handler: this connection ends after the reply, and what the client still sends is
    // not read as another request.
    static void EndConnectionAfterReply();

  private:
    bool process_and_close_socket(socket_t sock) override;
};

}  // namespace webui

#endif
