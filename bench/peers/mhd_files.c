/* A small static-file server on libmicrohttpd, one thread per connection: the
 * libmicrohttpd peer of bench/http-peers.
 *   mhd_files ROOT PORT
 * Serves regular files below ROOT on 127.0.0.1:PORT for GET and HEAD until SIGINT or
 * SIGTERM. Paths with a ".." component, and anything that is not a regular file, get 404. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <microhttpd.h>

#if MHD_VERSION < 0x00097002
/* Answers each request from a file opened just for it. main stores the root, starts the daemon and
   then waits for a signal, while libmicrohttpd calls Handle on the connection's own thread. Handle
   checks the method, the path and the opened file in that order and hands the descriptor to the
   response; error replies go through Answer. The threads share g_root without a lock, because it
   is set before the daemon starts and not changed afterwards. */
typedef int MHD_Result_t;
#else
/* Newer libmicrohttpd headers declare the handler's result as this enum instead of int; the
   typedef lets Handle match either callback type. */
typedef enum MHD_Result MHD_Result_t;
#endif

static const char *g_root;

static const char *ContentType(const char *path) {
  /* The last dot of the whole path decides, so /a.txt/readme yields ".txt/readme" and gets the
     default type. */
  const char *dot = strrchr(path, '.');
  if (dot == NULL) return "application/octet-stream";
  if (strcasecmp(dot, ".htm") == 0 || strcasecmp(dot, ".html") == 0) return "text/html";
  if (strcasecmp(dot, ".txt") == 0) return "text/plain";
  return "application/octet-stream";
}

/* True when the URL path has a ".." component: such a path could leave ROOT. */
static int HasParentComponent(const char *url) {
  const char *p = url;
  while (*p) {
    while (*p == '/') p++;
    const char *end = strchr(p, '/');
    /* In /a/../b the components are "a" (length 1) and then ".." (length 2), which is refused.
       Names such as "a..b" pass, since only a whole component counts. */
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return 1;
    p += len;
  }
  return 0;
}

static MHD_Result_t Answer(struct MHD_Connection *connection, unsigned int status, const char *text) {
  /* The persistent mode does not copy the text, so it must outlive the response; the callers pass
     string literals. */
  struct MHD_Response *response =
      MHD_create_response_from_buffer(strlen(text), (void *)text, MHD_RESPMEM_PERSISTENT);
  if (response == NULL) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  MHD_Result_t result = MHD_queue_response(connection, status, response);
  /* Gives up only this function's reference; a queued response keeps its own until it has been
     sent. */
  MHD_destroy_response(response);
  return result;
}

static MHD_Result_t Handle(void *cls, struct MHD_Connection *connection, const char *url, const char *method,
                           const char *version, const char *upload_data, size_t *upload_data_size,
                           void **request_state) {
  (void)cls; (void)version; (void)upload_data;
  /* Only its address is used, as a non-null mark that the request has been announced. */
  static int first_call;
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
    return Answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n");
  /* The first call only announces the request; answer on the second. */
  if (*request_state == NULL) {
    *request_state = &first_call;
    return MHD_YES;
  }
  if (*upload_data_size != 0) return MHD_NO;

  char path[PATH_MAX];
  if (url[0] != '/' || HasParentComponent(url)) return Answer(connection, MHD_HTTP_NOT_FOUND, "not found\n");
  /* A result of sizeof path or more means the path was cut off, and a shortened path could name
     another file. */
  int n = snprintf(path, sizeof path, "%s%s", g_root, url);
  if (n < 0 || (size_t)n >= sizeof path) return Answer(connection, MHD_HTTP_NOT_FOUND, "not found\n");
  /* sizeof counts the terminator, so 10 more bytes must fit after the n characters. */
  if (path[n - 1] == '/' && (size_t)n + sizeof "index.htm" <= sizeof path) strcat(path, "index.htm");

  /* Without O_NONBLOCK, opening a FIFO that has no writer would block this thread before the file
     type is checked. */
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Answer(connection, MHD_HTTP_NOT_FOUND, "not found\n");
  struct stat st;
  /* Asking the open descriptor, not the path, ties the type and size to the very file that is
     sent. */
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Answer(connection, MHD_HTTP_NOT_FOUND, "not found\n");
  }
  /* On success the response owns fd and closes it when destroyed; only on failure must it be
     closed here. */
  struct MHD_Response *response = MHD_create_response_from_fd((uint64_t)st.st_size, fd);
  if (response == NULL) {
    close(fd);
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, ContentType(path));
  MHD_Result_t result = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return result;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: mhd_files ROOT PORT\n");
    return 2;
  }
  g_root = argv[1];
  char *end = NULL;
  long port = strtol(argv[2], &end, 10);
  /* An empty argument passes the first test but gives 0 and fails the range; "80x" leaves end at
     the x. */
  if (*end != '\0' || port < 1 || port > 65535) {
    fprintf(stderr, "mhd_files: bad port %s\n", argv[2]);
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  /* Blocked before the daemon starts so that its threads inherit the mask and the signals are left
     for sigwait below. */
  pthread_sigmask(SIG_BLOCK, &signals, NULL);
  signal(SIGPIPE, SIG_IGN);

  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  struct MHD_Daemon *daemon =
      MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG,
                       (uint16_t)port, NULL, NULL, Handle, NULL, MHD_OPTION_SOCK_ADDR, &address,
                       MHD_OPTION_LISTEN_BACKLOG_SIZE, 512, MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
  if (daemon == NULL) {
    fprintf(stderr, "mhd_files: cannot listen on 127.0.0.1:%ld\n", port);
    return 1;
  }
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  MHD_stop_daemon(daemon);
  return 0;
}
