/* Serves a ZIP archive of the files named over HTTP/1.1 with chunked transfer encoding: the
 * archive's length is not known before it is written, so each piece the library writes goes
 * out as one chunk through an output function, and a last chunk of length 0 ends the body.
 * Any GET gets the archive; clients are served one at a time on 127.0.0.1. A client may go
 * away at any point: the socket is written with MSG_NOSIGNAL, so the archive's calls fail with
 * EPIPE (SIGPIPE keeps its default disposition), the failure is logged with the client's
 * number through the message hook, and the server takes the next client.
 * Usage: chunked PORT FILE...   (PORT 0 takes any free port; the port is printed on a line) */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zipwriter.h"

struct client {
  int fd;
  int number;
};

/* Sends all of `data`; 0, or -1 with errno set. */
static int sendall(int fd, const void *data, size_t size) {
  const char *p = data;
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

/* The output function: one chunk, its size in hexadecimal, the bytes, CRLF. */
static int64_t tochunk(void *context, const uint8_t *data, size_t size) {
  struct client *c = context;
  char head[24];
  int n = snprintf(head, sizeof head, "%zx\r\n", size);
  if (sendall(c->fd, head, (size_t)n) != 0 || sendall(c->fd, data, size) != 0 ||
      sendall(c->fd, "\r\n", 2) != 0)
    return -1;
  return (int64_t)size;
}

/* The message hook: the library's lines go to the log with the client they concern. */
static void logline(void *context, const char *line) {
  const struct client *c = context;
  fprintf(stderr, "chunked: client %d: %s\n", c->number, line);
}

/* Reads the request head; 1 for a GET, 0 for anything else. */
static int readrequest(int fd) {
  char head[8192];
  size_t got = 0;
  while (got < sizeof head - 1) {
    ssize_t n = recv(fd, head + got, sizeof head - 1 - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    got += (size_t)n;
    head[got] = '\0';
    if (strstr(head, "\r\n\r\n") != NULL) return strncmp(head, "GET ", 4) == 0;
  }
  return 0;
}

/* Streams one file as a deflated entry; 0, or -1 when the archive must be given up. */
static int addfile(zs_archive *zip, const char *path, const struct client *c) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "chunked: client %d: %s: %s\n", c->number, path, strerror(errno));
    return -1;
  }
  while (*path == '/') path++; /* entry names are relative */
  zs_entry *entry = zs_entrybegin(zip, path, 0, 8, NULL);
  static uint8_t block[65536];
  ssize_t n = 0;
  while (entry != NULL && (n = read(fd, block, sizeof block)) > 0)
    if (zs_entrydata(zip, entry, block, n, 0, NULL) == NULL) entry = NULL;
  close(fd);
  /* The end call finishes the deflate stream that no data call finished. */
  if (entry == NULL || n < 0 || zs_entryend(zip, entry, NULL) == NULL) return -1;
  return 0;
}

static void serve(zs_archive **zip, struct client *c, int nfiles, char **files) {
  if (!readrequest(c->fd)) {
    static const char bad[] =
        "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    sendall(c->fd, bad, sizeof bad - 1);
    return;
  }
  static const char head[] =
      "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  if (sendall(c->fd, head, sizeof head - 1) != 0) return;
  /* One writer for the whole run, reset for each client; a reset sets the default hook. */
  zs_archive *reset = zs_initoutput(tochunk, c, *zip);
  if (reset == NULL) return;
  *zip = reset;
  zs_setmessages(*zip, logline, c);
  int ok = 1;
  for (int i = 0; ok && i < nfiles; i++) ok = addfile(*zip, files[i], c) == 0;
  ok = ok && zs_finish(*zip, NULL) == 0 && sendall(c->fd, "0\r\n\r\n", 5) == 0;
  /* Without the last chunk the client knows the body is incomplete. */
  if (!ok) fprintf(stderr, "chunked: client %d: archive abandoned\n", c->number);
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT FILE...\n", argv[0]);
    return 2;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((uint16_t)atoi(argv[1]));
  socklen_t length = sizeof addr;
  if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, (struct sockaddr *)&addr, &length) != 0) {
    perror("chunked");
    return 1;
  }
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);
  zs_archive *zip = NULL;
  for (int number = 1;; number++) {
    struct client c = {accept(listener, NULL, NULL), number};
    if (c.fd < 0) {
      if (errno == EINTR) continue;
      perror("chunked: accept");
      break;
    }
    serve(&zip, &c, argc - 2, argv + 2);
    close(c.fd);
  }
  zs_free(zip);
  close(listener);
  return 1;
}
