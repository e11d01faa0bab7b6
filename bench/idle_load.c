// Load tool for bench/idle.sh: the size of one process. Many idle WebSockets,
// each its own user and session, on one olve_assistance_ui, with this tool as
// the target's events.sock (producer) and rpc.sock (a stand-in backend that
// answers and counts "presence.mark_connection" calls).
//
//   gcc -O2 -pthread -o idle_load bench/idle_load.c
//   idle_load --events PATH --rpc PATH --ui PATH --conns N [--first-user ID]
//             [--hold-s S] [--timeout S]
//
// Phases, each with its figure (key=value lines on standard output):
//  1. open: N connections ("GET /ws/user/<id>", one user each), from the first
//     connect until /health counts them all and every "online" presence call
//     has been answered (open_s);
//  2. memory: target RSS with them minus RSS before, per connection;
//  3. deliver: one envelope addressed to all N users; from its write until
//     every connection has read its frame (deliver_s), each with "seq" 1;
//  4. heartbeat: --hold-s seconds with every application ping answered; the
//     target's CPU time over that window as a share of one core, and the pings
//     per second seen;
//  5. close: every connection closed at once; until /health counts 0 and every
//     "offline" presence call has arrived (close_s).
// Every phase has a deadline (--timeout overall); the process never waits for
// ever. Exit status 0, or 2 when the tool itself failed.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <inttypes.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "load_util.h"

static uint64_t t0_ns, deadline_ns;

static void die(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
static void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "idle_load: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  printf("error=1\n");
  fflush(stdout);
  exit(2);
}

static void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "[%6.1fs] ", (double)(mono_ns() - t0_ns) / 1e9);
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
}

// utime + stime of a process, in seconds.
static double proc_cpu_s(int pid) {
  char path[64], buf[4096];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  char* p = strrchr(buf, ')');
  if (!p) return -1;
  unsigned long ut = 0, st = 0;
  int field = 2;
  for (char* tok = strtok(p + 1, " "); tok; tok = strtok(NULL, " ")) {
    ++field;
    if (field == 14) ut = strtoul(tok, NULL, 10);
    if (field == 15) {
      st = strtoul(tok, NULL, 10);
      break;
    }
  }
  return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

static struct {
  const char *events_path, *rpc_path, *ui_path;
  long conns, first_user, hold_s, timeout_s;
} opt = {NULL, NULL, NULL, 10000, 1, 50, 600};

static void usage(void) {
  fprintf(stderr,
          "usage: idle_load --events PATH --rpc PATH --ui PATH --conns N [--first-user ID] [--hold-s S] "
          "[--timeout S]\n");
  exit(2);
}

static void parse_options(int argc, char** argv) {
  static const struct option longopts[] = {{"events", required_argument, 0, 'e'}, {"rpc", required_argument, 0, 'r'},
                                           {"ui", required_argument, 0, 'u'},     {"conns", required_argument, 0, 'n'},
                                           {"first-user", required_argument, 0, 'f'},
                                           {"hold-s", required_argument, 0, 'h'}, {"timeout", required_argument, 0, 't'},
                                           {0, 0, 0, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", longopts, NULL)) != -1) {
    switch (c) {
      case 'e': opt.events_path = optarg; break;
      case 'r': opt.rpc_path = optarg; break;
      case 'u': opt.ui_path = optarg; break;
      case 'n': opt.conns = atol(optarg); break;
      case 'f': opt.first_user = atol(optarg); break;
      case 'h': opt.hold_s = atol(optarg); break;
      case 't': opt.timeout_s = atol(optarg); break;
      default: usage();
    }
  }
  if (!opt.events_path || !opt.rpc_path || !opt.ui_path || opt.conns < 1 || opt.hold_s < 0 || opt.timeout_s < 1)
    usage();
}

// Binds under a temporary name, then renames, so a connecting peer never
// finds a socket that does not listen yet.
static int listen_at(const char* path, int backlog) {
  char tmp[sizeof(((struct sockaddr_un*)0)->sun_path) + 32];
  snprintf(tmp, sizeof tmp, "%s.%d.tmp", path, (int)getpid());
  struct sockaddr_un a;
  if (fill_addr(&a, tmp) != 0) die("socket path too long: %s", tmp);
  unlink(tmp);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, backlog) != 0)
    die("cannot listen on %s: %s", tmp, strerror(errno));
  if (rename(tmp, path) != 0) die("rename to %s: %s", path, strerror(errno));
  return fd;
}

// ----- stand-in backend on rpc.sock ---------------------------------------------
// One request per connection (the target sends "Connection: close"): read the
// head and Content-Length bytes of body, count the presence call, answer,
// close.

static atomic_long online_calls, offline_calls, other_calls;
static int rpc_lfd = -1;

// Reads one request (head and Content-Length bytes of body), counts it,
// answers. Blocking, with a receive timeout: the target writes its request
// right after connecting.
static void rpc_serve(int fd) {
  char buf[16384];
  size_t len = 0;
  struct timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = read(fd, buf + len, sizeof buf - 1 - len);
    if (n <= 0) return;
    len += (size_t)n;
    buf[len] = 0;
    const char* end = find_bytes(buf, len, "\r\n\r\n");
    if (!end) {
      if (len >= sizeof buf - 1) return;
      continue;
    }
    uint64_t clen = 0;
    const char* cl = strcasestr(buf, "content-length:");
    if (cl && cl < end) clen = strtoull(cl + 15, NULL, 10);
    size_t body_at = (size_t)(end - buf) + 4;
    if (body_at + clen > sizeof buf - 1) return;
    if (len < body_at + clen) continue;
    const char* body = buf + body_at;
    size_t blen = (size_t)clen;
    if (find_bytes(body, blen, "\"presence.mark_connection\"")) {
      if (find_bytes(body, blen, "\"online\":true"))
        atomic_fetch_add(&online_calls, 1);
      else
        atomic_fetch_add(&offline_calls, 1);
    } else {
      atomic_fetch_add(&other_calls, 1);
    }
    static const char answer[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 38\r\nConnection: close\r\n\r\n"
        "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":true}";
    (void)write_all(fd, answer, sizeof answer - 1);
    return;
  }
}

// Several threads accept on the one listener, so a burst of presence calls
// (every connection closing at once) is taken as fast as the target makes
// them; the listen backlog bounds what waits.
#define RPC_THREADS 8
static void* rpc_thread(void* arg) {
  (void)arg;
  for (;;) {
    int fd = accept4(rpc_lfd, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        usleep(1000);
        continue;
      }
      return NULL;  // the listener was shut down
    }
    rpc_serve(fd);
    close(fd);
  }
}

// ----- WebSocket clients ----------------------------------------------------------

typedef struct {
  int fd;
  uint8_t state;  // 0 handshake, 1 open, 2 closed
  uint8_t got_event;
  uint16_t carry_len;
  char* carry;  // bytes of an incomplete head or frame (rare: frames are small)
  uint64_t first_seq;
} conn_t;

static conn_t* conns;
static long nconns;
static int epfd = -1;
static int target_pid;

static struct {
  long handshake_ok, handshake_fail, closed_by_peer, protocol_errors;
  long events, events_seq1, app_pings;
  uint64_t last_event_ns;
} st;

#define RBUF_SIZE (64 * 1024)
static char rbuf[RBUF_SIZE];

static void on_text(conn_t* c, const char* p, size_t n) {
  if (find_bytes(p, n, "\"type\":\"ping\"")) {
    ++st.app_pings;
    static const char pong[] = "{\"type\":\"pong\"}";
    send_masked(c->fd, 1, pong, sizeof pong - 1);
    return;
  }
  uint64_t seq;
  if (!parse_u64_after(p, n, "\"seq\":", &seq)) return;
  if (!c->got_event) {
    c->got_event = 1;
    c->first_seq = seq;
    ++st.events;
    if (seq == 1) ++st.events_seq1;
    st.last_event_ns = mono_ns();
  }
}

static void close_conn(conn_t* c, int by_peer) {
  if (c->state == 2) return;
  if (c->state == 0) ++st.handshake_fail;
  if (by_peer && c->state == 1) ++st.closed_by_peer;
  c->state = 2;
  epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  c->fd = -1;
  free(c->carry);
  c->carry = NULL;
  c->carry_len = 0;
}

static long parse_frames(conn_t* c, const char* buf, size_t len) {
  size_t off = 0;
  while (len - off >= 2) {
    const unsigned char* p = (const unsigned char*)buf + off;
    int opcode = p[0] & 0x0f;
    uint64_t plen = p[1] & 0x7f;
    size_t hdr = 2;
    if (p[1] & 0x80) return -1;  // a server never masks
    if (plen == 126) {
      if (len - off < 4) break;
      plen = ((uint64_t)p[2] << 8) | p[3];
      hdr = 4;
    } else if (plen == 127) {
      return -1;  // nothing this large is sent here
    }
    if (len - off < hdr + plen) break;
    const char* payload = buf + off + hdr;
    if (opcode == 1) on_text(c, payload, (size_t)plen);
    else if (opcode == 8) return -2;
    else if (opcode == 9) send_masked(c->fd, 10, payload, (size_t)plen);
    off += hdr + (size_t)plen;
  }
  return (long)off;
}

static void keep_carry(conn_t* c, const char* p, size_t n) {
  if (n == 0) {
    free(c->carry);
    c->carry = NULL;
    c->carry_len = 0;
    return;
  }
  if (n > 60000) die("a frame larger than expected");
  char* q = realloc(c->carry, n);
  if (!q) die("out of memory");
  memmove(q, p, n);
  c->carry = q;
  c->carry_len = (uint16_t)n;
}

static void on_readable(conn_t* c) {
  size_t have = c->carry_len;
  if (have) memcpy(rbuf, c->carry, have);
  ssize_t n = read(c->fd, rbuf + have, RBUF_SIZE - have);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    close_conn(c, 1);
    return;
  }
  size_t len = have + (size_t)n, off = 0;
  if (c->state == 0) {
    const char* end = find_bytes(rbuf, len, "\r\n\r\n");
    if (!end) {
      keep_carry(c, rbuf, len);
      return;
    }
    if (len < 12 || memcmp(rbuf, "HTTP/1.1 101", 12) != 0) {
      if (st.handshake_fail == 0) note("handshake refused: %.*s", (int)(end - rbuf), rbuf);
      close_conn(c, 0);
      return;
    }
    c->state = 1;
    ++st.handshake_ok;
    off = (size_t)(end - rbuf) + 4;
  }
  long used = parse_frames(c, rbuf + off, len - off);
  if (used == -2) {
    close_conn(c, 1);
    return;
  }
  if (used < 0) {
    ++st.protocol_errors;
    close_conn(c, 0);
    return;
  }
  keep_carry(c, rbuf + off + (size_t)used, len - off - (size_t)used);
}

static void poll_once(int timeout_ms) {
  struct epoll_event evs[1024];
  int n = epoll_wait(epfd, evs, 1024, timeout_ms);
  for (int i = 0; i < n; ++i) {
    conn_t* c = &conns[evs[i].data.u32];
    if (c->state != 2) on_readable(c);
  }
}

// GET /health on a connection of its own; "active_ws_connections" or -1.
static long health_active(void) {
  int fd = connect_unix(opt.ui_path, 1, 2);
  if (fd < 0) return -1;
  static const char req[] = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  long v = -1;
  if (write_all(fd, req, sizeof req - 1) == 0) {
    char buf[8192];
    size_t len = 0;
    while (len < sizeof buf - 1) {
      ssize_t n = read(fd, buf + len, sizeof buf - 1 - len);
      if (n <= 0) break;
      len += (size_t)n;
      buf[len] = 0;
      const char* body = strstr(buf, "\r\n\r\n");
      if (body && strchr(body, '}')) break;
    }
    uint64_t a;
    if (parse_u64_after(buf, len, "\"active_ws_connections\":", &a)) v = (long)a;
  }
  close(fd);
  return v;
}

static void open_connections(void) {
  for (long i = 0; i < nconns; ++i) {
    conn_t* c = &conns[i];
    c->fd = -1;
    int fd = -1;
    while (mono_ns() < deadline_ns) {  // a full listen backlog: retry
      fd = connect_unix(opt.ui_path, 1, 0);
      if (fd >= 0 || (errno != EAGAIN && errno != ECONNREFUSED)) break;
      poll_once(1);
    }
    if (fd < 0) {
      if (st.handshake_fail == 0) note("connect %ld: %s", i, strerror(errno));
      c->state = 2;
      ++st.handshake_fail;
      continue;
    }
    char req[256];
    int n = snprintf(req, sizeof req,
                     "GET /ws/user/%ld HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n",
                     opt.first_user + i);
    set_nonblock(fd);
    c->fd = fd;
    if (write_all(fd, req, (size_t)n) != 0) {
      close(fd);
      c->fd = -1;
      c->state = 2;
      ++st.handshake_fail;
      continue;
    }
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl: %s", strerror(errno));
    if ((i & 63) == 63) poll_once(0);
  }
  while (st.handshake_ok + st.handshake_fail < nconns && mono_ns() < deadline_ns) poll_once(50);
}

// Polls until cond() holds or the deadline; returns whether it held.
static int wait_until(int (*cond)(void), int poll_ms) {
  while (mono_ns() < deadline_ns) {
    if (cond()) return 1;
    poll_once(poll_ms);
  }
  return cond();
}

static long want_active;
static int all_counted_open(void) {
  return atomic_load(&online_calls) >= want_active && health_active() >= want_active;
}
static int all_delivered(void) { return st.events >= st.handshake_ok - st.closed_by_peer; }
static int all_counted_closed(void) { return atomic_load(&offline_calls) >= want_active && health_active() == 0; }

int main(int argc, char** argv) {
  parse_options(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, NULL, _IOLBF, 0);
  t0_ns = mono_ns();
  deadline_ns = t0_ns + (uint64_t)opt.timeout_s * 1000000000ull;

  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  getrlimit(RLIMIT_NOFILE, &rl);
  // Our WebSockets plus the target's presence calls in flight on rpc.sock.
  long need = opt.conns + 1024;
  if ((long)rl.rlim_cur < need) die("open-file limit %ld is below the %ld needed", (long)rl.rlim_cur, need);
  nconns = opt.conns;
  conns = calloc((size_t)nconns, sizeof *conns);
  if (!conns) die("out of memory");
  epfd = epoll_create1(EPOLL_CLOEXEC);

  rpc_lfd = listen_at(opt.rpc_path, 4096);
  pthread_t rpc_th[RPC_THREADS];
  for (int i = 0; i < RPC_THREADS; ++i)
    if (pthread_create(&rpc_th[i], NULL, rpc_thread, NULL) != 0) die("pthread_create failed");

  int efd = listen_at(opt.events_path, 16);
  struct pollfd pf = {efd, POLLIN, 0};
  if (poll(&pf, 1, 30000) <= 0) die("the target did not connect to %s", opt.events_path);
  int sub = accept4(efd, NULL, NULL, SOCK_CLOEXEC);
  if (sub < 0) die("accept: %s", strerror(errno));
  struct ucred cred;
  socklen_t cl = sizeof cred;
  if (getsockopt(sub, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0) die("SO_PEERCRED: %s", strerror(errno));
  target_pid = cred.pid;
  close(efd);
  unlink(opt.events_path);
  printf("target_pid=%d\nconnections=%ld\n", target_pid, nconns);

  while (health_active() < 0) {
    if (mono_ns() > deadline_ns) die("%s does not answer /health", opt.ui_path);
    usleep(10000);
  }
  usleep(300000);  // the rest of the target's start-up is not part of the figure
  long rss_before = proc_status_kb(target_pid, "VmRSS");

  // 1. open
  note("opening %ld connections", nconns);
  uint64_t t_open0 = mono_ns();
  open_connections();
  uint64_t t_handshakes = mono_ns();
  want_active = st.handshake_ok;
  if (want_active == 0) die("no WebSocket connection opened");
  int open_complete = wait_until(all_counted_open, 20);
  uint64_t t_open1 = mono_ns();
  note("open: %ld ok, %ld failed in %.2f s", st.handshake_ok, st.handshake_fail, (double)(t_open1 - t_open0) / 1e9);
  printf("handshake_ok=%ld\nhandshake_fail=%ld\n", st.handshake_ok, st.handshake_fail);
  printf("handshakes_s=%.3f\nopen_s=%.3f\nopen_complete=%d\nonline_calls=%ld\n",
         (double)(t_handshakes - t_open0) / 1e9, (double)(t_open1 - t_open0) / 1e9, open_complete,
         atomic_load(&online_calls));

  // 2. memory, once the presence calls' transient buffers are gone
  {
    uint64_t until = mono_ns() + 2000000000ull;
    while (mono_ns() < until) poll_once(100);
  }
  long rss_open = proc_status_kb(target_pid, "VmRSS");
  printf("rss_before_kb=%ld\nrss_open_kb=%ld\nper_conn_bytes=%.0f\n", rss_before, rss_open,
         (double)(rss_open - rss_before) * 1024.0 / (double)want_active);

  // 3. deliver one event to every user
  {
    size_t cap = 128 + (size_t)nconns * 21;
    char* frame = malloc(cap);
    if (!frame) die("out of memory");
    char* body = frame + 4;
    size_t len = (size_t)sprintf(body, "{\"recipients\":[");
    for (long i = 0; i < nconns; ++i) len += (size_t)sprintf(body + len, "%s%ld", i ? "," : "", opt.first_user + i);
    len += (size_t)sprintf(body + len, "],\"event\":{\"type\":\"message.created\",\"message\":{\"t\":%" PRIu64 "}}}",
                           real_ns());
    if (len > 1048576) die("one envelope for %ld users is %zu bytes, above the 1 MiB frame limit", nconns, len);
    frame[0] = (char)(len >> 24);
    frame[1] = (char)(len >> 16);
    frame[2] = (char)(len >> 8);
    frame[3] = (char)len;
    uint64_t t_send = mono_ns();
    if (write_all(sub, frame, len + 4) != 0) die("write to the subscriber: %s", strerror(errno));
    int complete = wait_until(all_delivered, 5);
    printf("envelope_bytes=%zu\ndelivered=%ld\ndelivered_seq1=%ld\ndeliver_complete=%d\ndeliver_s=%.3f\n", len,
           st.events, st.events_seq1, complete,
           st.last_event_ns > t_send ? (double)(st.last_event_ns - t_send) / 1e9 : -1.0);
    note("delivered to %ld in %.3f s", st.events, st.last_event_ns > t_send ? (double)(st.last_event_ns - t_send) / 1e9 : -1.0);
    free(frame);
  }

  // 4. heartbeat CPU
  {
    note("holding for %ld s (heartbeats)", opt.hold_s);
    long pings0 = st.app_pings;
    double cpu0 = proc_cpu_s(target_pid);
    uint64_t h0 = mono_ns();
    uint64_t until = h0 + (uint64_t)opt.hold_s * 1000000000ull;
    if (until > deadline_ns) until = deadline_ns;
    while (mono_ns() < until) poll_once(100);
    uint64_t h1 = mono_ns();
    double cpu1 = proc_cpu_s(target_pid);
    double secs = (double)(h1 - h0) / 1e9;
    long still_open = 0;
    for (long i = 0; i < nconns; ++i) still_open += conns[i].state == 1;
    printf("hold_s=%.1f\npings=%ld\npings_per_s=%.0f\nheartbeat_cpu_s=%.2f\nheartbeat_cpu_pct=%.2f\nstill_open=%ld\n",
           secs, st.app_pings - pings0, (double)(st.app_pings - pings0) / secs, cpu1 - cpu0,
           secs > 0 ? 100.0 * (cpu1 - cpu0) / secs : -1.0, still_open);
    printf("rss_held_kb=%ld\n", proc_status_kb(target_pid, "VmRSS"));
  }

  // 5. close all
  {
    long offline0 = atomic_load(&offline_calls);
    want_active = 0;
    for (long i = 0; i < nconns; ++i) want_active += conns[i].state == 1;
    want_active += offline0;
    uint64_t c0 = mono_ns();
    for (long i = 0; i < nconns; ++i)
      if (conns[i].fd >= 0) close_conn(&conns[i], 0);
    // Calls the backend could not take (listen backlog full) are not made
    // again: stop once nothing has moved for a while, and say how many came.
    int complete = 0;
    long seen = -1;
    uint64_t moved_at = mono_ns();
    while (mono_ns() < deadline_ns) {
      if (all_counted_closed()) {
        complete = 1;
        break;
      }
      long now_calls = atomic_load(&offline_calls) + health_active();
      if (now_calls != seen) {
        seen = now_calls;
        moved_at = mono_ns();
      } else if (mono_ns() - moved_at > 5000000000ull) {
        break;
      }
      usleep(20000);
    }
    uint64_t c1 = complete ? mono_ns() : moved_at;
    printf("close_s=%.3f\nclose_complete=%d\noffline_calls=%ld\noffline_wanted=%ld\nactive_after_close=%ld\n",
           (double)(c1 - c0) / 1e9, complete, atomic_load(&offline_calls) - offline0, want_active - offline0,
           health_active());
    note("closed in %.2f s", (double)(c1 - c0) / 1e9);
  }
  printf("closed_by_peer=%ld\nprotocol_errors=%ld\nother_rpc_calls=%ld\nhwm_kb=%ld\n", st.closed_by_peer,
         st.protocol_errors, atomic_load(&other_calls), proc_status_kb(target_pid, "VmHWM"));
  shutdown(rpc_lfd, SHUT_RDWR);  // ends the blocked accepts
  for (int i = 0; i < RPC_THREADS; ++i) pthread_join(rpc_th[i], NULL);
  close(sub);
  printf("error=0\n");
  return 0;
}
