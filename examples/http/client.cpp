// Whether the client has hung up, asked of the kernel. lighttpd notices a client that closed
// its connection only when it next writes to it: while an answer is silent (a stored
// archive's length being measured, a walk that finds nothing to write), it writes nothing,
// and neither its SIGTERM nor a closed pipe comes (measured with lighttpd 1.4.69, its
// cgi.limits "tcp-fin-propagate" too: a CGI program that had written nothing was told of 0
// clients' hang-ups in 6). So the connection the request came on (SERVER_ADDR:SERVER_PORT to
// REMOTE_ADDR:REMOTE_PORT in the CGI environment) is looked up by NETLINK_SOCK_DIAG, which
// needs no privilege: once the client's FIN has come and the server has not closed its end,
// it is in CLOSE_WAIT.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cgi.h"

namespace archivecgi {

namespace {

// The request's connection as the server's socket sees it, both ends in network order.
struct Connection {
  bool known = false;
  int family = AF_INET;
  unsigned char local[16] = {}, remote[16] = {};
  uint16_t localport = 0, remoteport = 0;
};

bool port(const char *text, uint16_t *out) {
  char *end = nullptr;
  long n = text != nullptr ? strtol(text, &end, 10) : 0;
  if (text == nullptr || *text == '\0' || *end != '\0' || n < 1 || n > 65535) return false;
  *out = htons(static_cast<uint16_t>(n));
  return true;
}

Connection connection() {
  Connection c;
  const char *local = getenv("SERVER_ADDR"), *remote = getenv("REMOTE_ADDR");
  if (local == nullptr || remote == nullptr || !port(getenv("SERVER_PORT"), &c.localport) ||
      !port(getenv("REMOTE_PORT"), &c.remoteport))
    return c;
  if (inet_pton(AF_INET, local, c.local) == 1 && inet_pton(AF_INET, remote, c.remote) == 1) {
    c.known = true;
  } else if (inet_pton(AF_INET6, local, c.local) == 1 &&
             inet_pton(AF_INET6, remote, c.remote) == 1) {
    c.family = AF_INET6;
    c.known = true;
  }
  return c;
}

// The TCP state of the connection (TCP_ESTABLISHED, TCP_CLOSE_WAIT, ...), or -1 when the
// kernel does not say.
int tcpstate(int sock, const Connection &c) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = static_cast<uint8_t>(c.family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = c.localport;
  ask.request.id.idiag_dport = c.remoteport;
  memcpy(ask.request.id.idiag_src, c.local, c.family == AF_INET ? 4 : 16);
  memcpy(ask.request.id.idiag_dst, c.remote, c.family == AF_INET ? 4 : 16);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock, &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return -1;
  alignas(nlmsghdr) char answer[8192];
  ssize_t n = recv(sock, answer, sizeof answer, 0);
  if (n < 0) return -1;
  for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(h, static_cast<size_t>(n));
       h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return static_cast<inet_diag_msg *>(NLMSG_DATA(h))->idiag_state;
  }
  return -1;  // an NLMSG_ERROR: not found, or not answered
}

}  // namespace

bool clienthungup() {
  static const Connection c = connection();
  static int sock = -2;
  if (!c.known) return false;
  if (sock == -2) sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  return sock >= 0 && tcpstate(sock, c) == TCP_CLOSE_WAIT;
}

}  // namespace archivecgi
