// Load tool for bench/fanout.sh: stand-in event producer plus WebSocket client,
// in one process so that send and receive times come from the same clock.
//
//   gcc -O2 -pthread -o fanout_load bench/fanout_load.c
//   fanout_load --events PATH --ui PATH --mode throughput|latency|idle [options]
//
// Sequence:
//  1. listens on --events (bound under a temporary name, then renamed, so a
//     connecting subscriber never sees a socket that does not listen yet);
//  2. accepts --subscribers connections (default 1): the subscribers of the
//     target servers (several UI processes behind a proxy each subscribe),
//     whose pids come from SO_PEERCRED (for their RSS and CPU time, summed);
//  3. waits until --ui accepts connections (the target, or the proxy in front
//     of several), reads the targets' RSS, opens --users x --conns-per-user
//     WebSockets ("GET /ws/user/<id>") on --ui, expects 101 on each, then polls
//     GET /health until "active_ws_connections" counts them all (the count rises
//     once the session has subscribed, so no event is sent before every
//     connection can receive it); with --health PATH (repeatable) the counts of
//     those sockets are summed instead, as each process counts only its own;
//  4. throughput / latency: a producer thread writes --envelopes frames
//     (4-byte big-endian length + JSON) addressed to every user, as fast as the
//     sockets take them (--rate 0) or paced at --rate envelopes per second, each
//     frame to every subscriber in turn, as the backend does; each
//     event is {"type":"message.created","message":{"t":<send time, ns since the
//     epoch>}} and the receive loop takes the latency from the "t" it reads back;
//     idle: holds the connections for --hold-ms and samples the target's RSS.
//  5. prints key=value lines (see print_results) and exits. Every phase has a
//     deadline (--timeout); the process never waits forever. --proxy-pid PID
//     (repeatable: nginx's master and workers) adds the proxy's CPU time.
//     --target-pid-file PATH: the subscriber is a relay (events through
//     Redis), the targets' pids are read from PATH once --ui answers.
//
// Frames from the server must be unmasked; text frames are parsed for "seq"
// (checked per connection: 1, 2, 3, ... without gaps) and "t". Application pings
// ({"type":"ping",...}) are answered with {"type":"pong"}, protocol pings with a
// protocol pong.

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
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "load_util.h"

// ----- small helpers ----------------------------------------------------------

static void die(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
static void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "fanout_load: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  printf("error=1\n");
  fflush(stdout);
  exit(1);
}

static void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "fanout_load: ");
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
  // fields after ")": state(3) ... utime(14) stime(15)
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

// ----- options ----------------------------------------------------------------

enum mode { MODE_THROUGHPUT, MODE_LATENCY, MODE_IDLE };

#define MAX_SUBSCRIBERS 16
#define MAX_HEALTH 16
#define MAX_PROXY_PIDS 32

static struct {
  const char* events_path;
  const char* ui_path;
  enum mode mode;
  long users;
  long first_user;
  long conns_per_user;
  long envelopes;
  double rate;           // envelopes per second; 0 = as fast as possible
  long hold_ms;          // idle mode
  long timeout_s;        // overall deadline
  long quiet_ms;         // end of a run: producer done and nothing received for this long
  long accept_timeout_s; // wait for the subscribers to connect
  long subscribers;      // subscriber connections to accept (one per target process)
  const char* health[MAX_HEALTH];  // sockets whose /health counts are summed (default: --ui)
  int nhealth;
  int proxy_pids[MAX_PROXY_PIDS];
  int nproxy;
  const char* target_pid_file;  // the targets' pids, when the subscriber is not the target (a relay)
} opt = {NULL, NULL, MODE_THROUGHPUT, 1000, 1, 1, 2000, 0, 2000, 120, 3000, 30, 1, {0}, 0, {0}, 0, NULL};

static void usage(void) {
  fprintf(stderr,
          "usage: fanout_load --events PATH --ui PATH [--mode throughput|latency|idle]\n"
          "         [--users N] [--first-user ID] [--conns-per-user K]\n"
          "         [--envelopes E] [--rate R] [--hold-ms MS] [--timeout S] [--quiet-ms MS]\n"
          "         [--accept-timeout S] [--subscribers N] [--health PATH]... [--proxy-pid PID]...\n");
  exit(2);
}

static void parse_options(int argc, char** argv) {
  static const struct option longopts[] = {
      {"events", required_argument, 0, 'e'},   {"ui", required_argument, 0, 'u'},
      {"mode", required_argument, 0, 'm'},     {"users", required_argument, 0, 'n'},
      {"first-user", required_argument, 0, 'f'}, {"conns-per-user", required_argument, 0, 'k'},
      {"envelopes", required_argument, 0, 'E'}, {"rate", required_argument, 0, 'r'},
      {"hold-ms", required_argument, 0, 'h'},  {"timeout", required_argument, 0, 't'},
      {"quiet-ms", required_argument, 0, 'q'}, {"accept-timeout", required_argument, 0, 'a'},
      {"subscribers", required_argument, 0, 's'}, {"health", required_argument, 0, 'H'},
      {"proxy-pid", required_argument, 0, 'p'}, {"target-pid-file", required_argument, 0, 'T'}, {0, 0, 0, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", longopts, NULL)) != -1) {
    switch (c) {
      case 'e': opt.events_path = optarg; break;
      case 'u': opt.ui_path = optarg; break;
      case 'm':
        if (strcmp(optarg, "throughput") == 0) opt.mode = MODE_THROUGHPUT;
        else if (strcmp(optarg, "latency") == 0) opt.mode = MODE_LATENCY;
        else if (strcmp(optarg, "idle") == 0) opt.mode = MODE_IDLE;
        else usage();
        break;
      case 'n': opt.users = atol(optarg); break;
      case 'f': opt.first_user = atol(optarg); break;
      case 'k': opt.conns_per_user = atol(optarg); break;
      case 'E': opt.envelopes = atol(optarg); break;
      case 'r': opt.rate = atof(optarg); break;
      case 'h': opt.hold_ms = atol(optarg); break;
      case 't': opt.timeout_s = atol(optarg); break;
      case 'q': opt.quiet_ms = atol(optarg); break;
      case 'a': opt.accept_timeout_s = atol(optarg); break;
      case 's': opt.subscribers = atol(optarg); break;
      case 'H':
        if (opt.nhealth >= MAX_HEALTH) usage();
        opt.health[opt.nhealth++] = optarg;
        break;
      case 'T': opt.target_pid_file = optarg; break;
      case 'p':
        if (opt.nproxy >= MAX_PROXY_PIDS) usage();
        opt.proxy_pids[opt.nproxy++] = atoi(optarg);
        break;
      default: usage();
    }
  }
  if (!opt.events_path || !opt.ui_path || opt.users < 1 || opt.conns_per_user < 1 || opt.envelopes < 0 ||
      opt.timeout_s < 1 || opt.subscribers < 1 || opt.subscribers > MAX_SUBSCRIBERS)
    usage();
  if (opt.nhealth == 0) opt.health[opt.nhealth++] = opt.ui_path;
}

// ----- global state -----------------------------------------------------------

typedef struct {
  int fd;
  int state;  // 0 handshake, 1 open, 2 closed
  uint64_t user;
  char* carry;  // bytes of an incomplete head or frame from the previous read
  size_t carry_len, carry_cap;
  uint64_t last_seq;
  uint64_t events;
  uint64_t gaps;  // events missing between the numbers received
} conn_t;

static conn_t* conns;
static long nconns;
static int epfd = -1;
static int target_pids[MAX_SUBSCRIBERS];
static int ntargets;
static uint64_t deadline_ns;

static struct {
  long handshake_ok, handshake_fail, closed_by_peer, protocol_errors;
  uint64_t events, other_frames, app_pings, ws_pings;
  uint64_t gaps, gap_conns, dup_or_reordered, first_seq_not_1;
  uint64_t first_frame_ns, last_frame_ns;  // monotonic
  uint64_t bytes;
} st;

static int64_t* lat;  // latency samples, ns
static size_t lat_n, lat_cap;

static int sub_fds[MAX_SUBSCRIBERS];  // the subscribers' connections (we are their events.sock)
static atomic_int producer_done;
static uint64_t prod_start_ns, prod_end_ns;
static long prod_sent;
static int prod_error;

#define RBUF_SIZE (256 * 1024)
static char rbuf[RBUF_SIZE];

// ----- WebSocket client -------------------------------------------------------

static void on_text(conn_t* c, const char* p, size_t n, uint64_t recv_real) {
  if (find_bytes(p, n, "\"type\":\"ping\"")) {
    ++st.app_pings;
    static const char pong[] = "{\"type\":\"pong\"}";
    send_masked(c->fd, 1, pong, sizeof pong - 1);
    return;
  }
  uint64_t seq;
  if (!parse_u64_after(p, n, "\"seq\":", &seq)) {
    ++st.other_frames;
    return;
  }
  ++st.events;
  ++c->events;
  if (seq > c->last_seq + 1) {
    if (c->last_seq == 0) ++st.first_seq_not_1;
    if (c->gaps == 0) ++st.gap_conns;
    c->gaps += seq - c->last_seq - 1;
    st.gaps += seq - c->last_seq - 1;
  } else if (seq <= c->last_seq) {
    ++st.dup_or_reordered;
  }
  if (seq > c->last_seq) c->last_seq = seq;
  uint64_t t;
  if (parse_u64_after(p, n, "\"t\":", &t) && lat_n < lat_cap) lat[lat_n++] = (int64_t)(recv_real - t);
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
  c->carry_len = c->carry_cap = 0;
}

static void keep_carry(conn_t* c, const char* p, size_t n) {
  if (n > c->carry_cap) {
    size_t cap = n < 256 ? 256 : n;
    char* q = realloc(c->carry, cap);
    if (!q) die("out of memory");
    c->carry = q;
    c->carry_cap = cap;
  }
  memmove(c->carry, p, n);
  c->carry_len = n;
}

// Parses as many complete frames as buf holds; returns the bytes consumed, or -1 on
// a protocol error.
static long parse_frames(conn_t* c, const char* buf, size_t len, uint64_t recv_real) {
  size_t off = 0;
  while (len - off >= 2) {
    const unsigned char* p = (const unsigned char*)buf + off;
    int opcode = p[0] & 0x0f;
    int masked = p[1] & 0x80;
    uint64_t plen = p[1] & 0x7f;
    size_t hdr = 2;
    if (plen == 126) {
      if (len - off < 4) break;
      plen = ((uint64_t)p[2] << 8) | p[3];
      hdr = 4;
    } else if (plen == 127) {
      if (len - off < 10) break;
      plen = 0;
      for (int i = 0; i < 8; ++i) plen = (plen << 8) | p[2 + i];
      hdr = 10;
    }
    if (masked) return -1;  // a server never masks
    if (plen > (RBUF_SIZE / 2)) return -1;
    if (len - off < hdr + plen) break;
    const char* payload = buf + off + hdr;
    switch (opcode) {
      case 1: on_text(c, payload, (size_t)plen, recv_real); break;
      case 8: return -2;  // close
      case 9:
        ++st.ws_pings;
        send_masked(c->fd, 10, payload, (size_t)plen);
        break;
      default: ++st.other_frames; break;
    }
    off += hdr + (size_t)plen;
  }
  return (long)off;
}

// One readable event on a connection.
static void on_readable(conn_t* c) {
  for (int round = 0; round < 4 && c->state != 2; ++round) {
    size_t have = c->carry_len;
    if (have) memcpy(rbuf, c->carry, have);
    ssize_t n = read(c->fd, rbuf + have, RBUF_SIZE - have);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      close_conn(c, 1);
      return;
    }
    uint64_t now_mono = mono_ns(), now_real = real_ns();
    st.bytes += (uint64_t)n;
    size_t len = have + (size_t)n;
    size_t off = 0;
    if (c->state == 0) {
      const char* end = find_bytes(rbuf, len, "\r\n\r\n");
      if (!end) {
        if (len > 8192) {
          close_conn(c, 0);
          return;
        }
        keep_carry(c, rbuf, len);
        continue;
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
    uint64_t before = st.events;
    long used = parse_frames(c, rbuf + off, len - off, now_real);
    if (st.events != before) {
      if (st.first_frame_ns == 0) st.first_frame_ns = now_mono;
      st.last_frame_ns = now_mono;
    }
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
    if ((size_t)n < RBUF_SIZE - have) return;  // drained
  }
}

static void poll_once(int timeout_ms) {
  struct epoll_event evs[512];
  int n = epoll_wait(epfd, evs, 512, timeout_ms);
  for (int i = 0; i < n; ++i) {
    conn_t* c = &conns[evs[i].data.u32];
    if (c->state != 2) on_readable(c);
  }
}

// GET /health on a connection of its own; returns "active_ws_connections" or -1.
static long health_active_at(const char* path) {
  int fd = connect_unix(path, 1, 0);
  if (fd < 0) return -1;
  struct timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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
    buf[len] = 0;
    uint64_t a;
    if (parse_u64_after(buf, len, "\"active_ws_connections\":", &a)) v = (long)a;
  }
  close(fd);
  return v;
}

// The sum over the --health sockets (each process counts its own), or -1.
static long health_active(void) {
  long sum = 0;
  for (int i = 0; i < opt.nhealth; ++i) {
    long v = health_active_at(opt.health[i]);
    if (v < 0) return -1;
    sum += v;
  }
  return sum;
}

// Each process's count, comma-separated (for the report).
static void print_health_split(void) {
  printf("health_split=");
  for (int i = 0; i < opt.nhealth; ++i) printf("%s%ld", i ? "/" : "", health_active_at(opt.health[i]));
  printf("\n");
}

// Sums over the target processes and the proxy's.
static long targets_kb(const char* key) {
  long sum = 0;
  for (int i = 0; i < ntargets; ++i) {
    long v = proc_status_kb(target_pids[i], key);
    if (v < 0) return -1;
    sum += v;
  }
  return sum;
}
static double cpu_sum(const int* pids, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    double v = proc_cpu_s(pids[i]);
    if (v < 0) return -1;
    sum += v;
  }
  return sum;
}

// ----- producer -----------------------------------------------------------------

// Writes everything to the (non-blocking) subscriber connection, waiting while the
// target does not read, but not past the deadline.
static int write_until_deadline(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n > 0) {
      p += n;
      len -= (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (mono_ns() > deadline_ns) {
        errno = ETIMEDOUT;
        return -1;
      }
      struct pollfd pf = {fd, POLLOUT, 0};
      poll(&pf, 1, 100);
    } else {
      return -1;
    }
  }
  return 0;
}

static void* producer(void* arg) {
  (void)arg;
  // {"recipients":[...],"event":{"type":"message.created","message":{"t":<ns>}}}
  size_t cap = 64 + (size_t)opt.users * 22 + 128;
  char* frame = malloc(cap);
  if (!frame) die("out of memory");
  char* body = frame + 4;
  size_t pre = 0;
  pre += (size_t)sprintf(body + pre, "{\"recipients\":[");
  for (long i = 0; i < opt.users; ++i)
    pre += (size_t)sprintf(body + pre, "%s%ld", i ? "," : "", opt.first_user + i);
  pre += (size_t)sprintf(body + pre, "],\"event\":{\"type\":\"message.created\",\"message\":{\"t\":");
  const uint64_t period = opt.rate > 0 ? (uint64_t)(1e9 / opt.rate) : 0;
  prod_start_ns = mono_ns();
  for (long i = 0; i < opt.envelopes; ++i) {
    if (period) {
      uint64_t due = prod_start_ns + (uint64_t)i * period;
      struct timespec ts = {(time_t)(due / 1000000000ull), (long)(due % 1000000000ull)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
      }
    }
    if (mono_ns() > deadline_ns) break;
    size_t len = pre + (size_t)sprintf(body + pre, "%" PRIu64 "}}}", real_ns());
    frame[0] = (char)(len >> 24);
    frame[1] = (char)(len >> 16);
    frame[2] = (char)(len >> 8);
    frame[3] = (char)len;
    int failed = 0;
    for (long k = 0; k < opt.subscribers && !failed; ++k) {
      if (write_until_deadline(sub_fds[k], frame, len + 4) != 0) {
        prod_error = errno ? errno : EIO;
        failed = 1;
      }
    }
    if (failed) break;
    ++prod_sent;
  }
  prod_end_ns = mono_ns();
  atomic_store(&producer_done, 1);
  free(frame);
  return NULL;
}

// ----- phases -------------------------------------------------------------------

static int listen_events(void) {
  char tmp[sizeof(((struct sockaddr_un*)0)->sun_path) + 32];
  snprintf(tmp, sizeof tmp, "%s.%d.tmp", opt.events_path, (int)getpid());
  struct sockaddr_un a;
  if (fill_addr(&a, tmp) != 0) die("socket path too long: %s", tmp);
  unlink(tmp);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 16) != 0)
    die("cannot listen on %s: %s", tmp, strerror(errno));
  if (rename(tmp, opt.events_path) != 0) die("rename to %s: %s", opt.events_path, strerror(errno));
  return fd;
}

static void accept_subscribers(int lfd) {
  uint64_t until = mono_ns() + (uint64_t)opt.accept_timeout_s * 1000000000ull;
  for (long k = 0; k < opt.subscribers; ++k) {
    struct pollfd pf = {lfd, POLLIN, 0};
    uint64_t now = mono_ns();
    int r = now < until ? poll(&pf, 1, (int)((until - now) / 1000000ull) + 1) : 0;
    if (r <= 0)
      die("%ld of %ld subscribers connected to %s within %ld s", k, opt.subscribers, opt.events_path,
          opt.accept_timeout_s);
    int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) die("accept: %s", strerror(errno));
    struct ucred cred;
    socklen_t cl = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0) target_pids[ntargets++] = cred.pid;
    set_nonblock(fd);
    sub_fds[k] = fd;
  }
  close(lfd);
  unlink(opt.events_path);  // nothing else should connect
}

static void wait_ui(void) {
  while (mono_ns() < deadline_ns) {
    int fd = connect_unix(opt.ui_path, 1, 0);
    if (fd >= 0) {
      close(fd);
      return;
    }
    usleep(10000);
  }
  die("%s does not accept connections", opt.ui_path);
}

static void open_connections(void) {
  nconns = opt.users * opt.conns_per_user;
  conns = calloc((size_t)nconns, sizeof *conns);
  if (!conns) die("out of memory");
  epfd = epoll_create1(EPOLL_CLOEXEC);
  for (long i = 0; i < nconns; ++i) {
    conn_t* c = &conns[i];
    c->user = (uint64_t)(opt.first_user + i / opt.conns_per_user);
    c->fd = -1;
    int fd = -1;
    // A full listen backlog makes the connect fail with EAGAIN after a while; retry.
    while (mono_ns() < deadline_ns) {
      fd = connect_unix(opt.ui_path, 1, 0);
      if (fd >= 0 || (errno != EAGAIN && errno != ECONNREFUSED)) break;
      poll_once(1);
    }
    if (fd < 0) {
      note("connect %ld: %s", i, strerror(errno));
      c->state = 2;
      ++st.handshake_fail;
      continue;
    }
    char req[512];
    int n = snprintf(req, sizeof req,
                     "GET /ws/user/%" PRIu64 " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n",
                     c->user);
    set_nonblock(fd);
    c->fd = fd;
    if (write_all(fd, req, (size_t)n) != 0) {
      note("handshake write %ld: %s", i, strerror(errno));
      close(fd);
      c->fd = -1;
      c->state = 2;
      ++st.handshake_fail;
      continue;
    }
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl: %s", strerror(errno));
    if ((i & 63) == 63) poll_once(0);  // take answers as they come
  }
  while (st.handshake_ok + st.handshake_fail < nconns && mono_ns() < deadline_ns) poll_once(50);
}

// Waits until the target counts every open connection (or the deadline).
static long settle(void) {
  long active = -1;
  while (mono_ns() < deadline_ns) {
    active = health_active();
    if (active < 0 || active >= st.handshake_ok - st.closed_by_peer) break;
    poll_once(20);
  }
  // Without a usable /health, give the sessions a moment to subscribe.
  if (active < 0) {
    uint64_t until = mono_ns() + 500000000ull;
    while (mono_ns() < until) poll_once(20);
  }
  return active;
}

static int cmp_i64(const void* a, const void* b) {
  int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  return (x > y) - (x < y);
}

static double pct(double p) {
  if (lat_n == 0) return -1;
  size_t i = (size_t)(p / 100.0 * (double)(lat_n - 1) + 0.5);
  return (double)lat[i] / 1000.0;
}

int main(int argc, char** argv) {
  parse_options(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, NULL, _IOLBF, 0);
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  getrlimit(RLIMIT_NOFILE, &rl);
  long need = opt.users * opt.conns_per_user + 64;
  if ((long)rl.rlim_cur < need) die("open-file limit %ld is below the %ld needed", (long)rl.rlim_cur, need);

  int lfd = listen_events();
  deadline_ns = mono_ns() + (uint64_t)opt.timeout_s * 1000000000ull;
  accept_subscribers(lfd);
  printf("target_pid=");
  for (int i = 0; i < ntargets; ++i) printf("%s%d", i ? "," : "", target_pids[i]);
  printf("\nsubscribers=%ld\n", opt.subscribers);
  wait_ui();
  if (opt.target_pid_file) {  // the subscriber is a relay; the targets are named here
    FILE* f = NULL;
    while (!(f = fopen(opt.target_pid_file, "r")) && mono_ns() < deadline_ns) usleep(10000);
    if (!f) die("no target pid file %s", opt.target_pid_file);
    ntargets = 0;
    int pid;
    while (ntargets < MAX_SUBSCRIBERS && fscanf(f, "%d", &pid) == 1) target_pids[ntargets++] = pid;
    fclose(f);
    if (ntargets == 0) die("no pid in %s", opt.target_pid_file);
  }
  // Let the targets finish their start-up before the "before" figure.
  usleep(300000);
  long rss_before = targets_kb("VmRSS");

  uint64_t t_open0 = mono_ns();
  open_connections();
  uint64_t t_open1 = mono_ns();
  long active = settle();
  uint64_t t_settled = mono_ns();
  long rss_open = targets_kb("VmRSS");
  print_health_split();
  printf("connections=%ld\nhandshake_ok=%ld\nhandshake_fail=%ld\n", nconns, st.handshake_ok, st.handshake_fail);
  printf("open_s=%.3f\nopen_rate=%.0f\nsettle_s=%.3f\nhealth_active=%ld\n", (double)(t_open1 - t_open0) / 1e9,
         (double)st.handshake_ok / ((double)(t_open1 - t_open0) / 1e9), (double)(t_settled - t_open1) / 1e9, active);
  printf("rss_before_kb=%ld\nrss_open_kb=%ld\n", rss_before, rss_open);
  if (st.handshake_ok == 0) die("no WebSocket connection opened");

  if (opt.mode == MODE_IDLE) {
    long rss_max = rss_open, rss_last = rss_open;
    uint64_t until = mono_ns() + (uint64_t)opt.hold_ms * 1000000ull;
    if (until > deadline_ns) until = deadline_ns;
    while (mono_ns() < until) {
      poll_once(100);
      rss_last = targets_kb("VmRSS");
      if (rss_last > rss_max) rss_max = rss_last;
    }
    long still_open = 0;
    for (long i = 0; i < nconns; ++i) still_open += conns[i].state == 1;
    printf("hold_ms=%ld\nrss_held_kb=%ld\nrss_held_max_kb=%ld\nstill_open=%ld\n", opt.hold_ms, rss_last, rss_max,
           still_open);
    printf("per_conn_bytes=%.0f\n", still_open ? (double)(rss_last - rss_before) * 1024.0 / (double)still_open : -1.0);
    printf("closed_by_peer=%ld\nprotocol_errors=%ld\n", st.closed_by_peer, st.protocol_errors);
  } else {
    uint64_t expected = (uint64_t)opt.envelopes * (uint64_t)nconns;
    lat_cap = expected ? expected : 1;
    lat = malloc(lat_cap * sizeof *lat);
    if (!lat) die("out of memory");
    double cpu0 = cpu_sum(target_pids, ntargets);
    double proxy0 = cpu_sum(opt.proxy_pids, opt.nproxy);
    double self0 = proc_cpu_s((int)getpid());
    uint64_t t0 = mono_ns();
    pthread_t th;
    if (pthread_create(&th, NULL, producer, NULL) != 0) die("pthread_create failed");
    const char* end_reason = "all frames received";
    while (1) {
      poll_once(50);
      uint64_t now = mono_ns();
      if (st.events >= expected) break;
      if (now > deadline_ns) {
        end_reason = "deadline";
        break;
      }
      long open_now = st.handshake_ok - st.closed_by_peer - st.protocol_errors;
      if (open_now <= 0) {
        end_reason = "all connections closed";
        break;
      }
      if (atomic_load(&producer_done)) {
        uint64_t last = st.last_frame_ns ? st.last_frame_ns : prod_end_ns;
        if (last < prod_end_ns) last = prod_end_ns;
        if (now - last > (uint64_t)opt.quiet_ms * 1000000ull) {
          end_reason = "quiet after the producer finished";
          break;
        }
      }
    }
    uint64_t t1 = mono_ns();
    double cpu1 = cpu_sum(target_pids, ntargets);
    double proxy1 = cpu_sum(opt.proxy_pids, opt.nproxy);
    double self1 = proc_cpu_s((int)getpid());
    pthread_join(th, NULL);
    long rss_end = targets_kb("VmRSS");
    long hwm = targets_kb("VmHWM");
    double span = st.last_frame_ns > st.first_frame_ns ? (double)(st.last_frame_ns - st.first_frame_ns) / 1e9 : 0;
    double prod_s = (double)(prod_end_ns - prod_start_ns) / 1e9;
    printf("end_reason=%s\n", end_reason);
    printf("envelopes_sent=%ld\nproducer_s=%.3f\nproducer_error=%s\n", prod_sent, prod_s,
           prod_error ? strerror(prod_error) : "none");
    printf("expected_frames=%" PRIu64 "\nreceived_frames=%" PRIu64 "\nlost_frames=%" PRIu64 "\n", expected, st.events,
           expected > st.events ? expected - st.events : 0);
    printf("seq_gaps=%" PRIu64 "\ngap_conns=%" PRIu64 "\nfirst_seq_not_1=%" PRIu64 "\ndup_or_reordered=%" PRIu64 "\n",
           st.gaps, st.gap_conns, st.first_seq_not_1, st.dup_or_reordered);
    printf("first_to_last_s=%.3f\nframes_per_s=%.0f\n", span, span > 0 ? (double)st.events / span : 0);
    printf("run_s=%.3f\nbytes=%" PRIu64 "\n", (double)(t1 - t0) / 1e9, st.bytes);
    if (cpu0 >= 0 && cpu1 >= 0)
      printf("target_cpu_s=%.2f\ntarget_cpu_pct=%.0f\n", cpu1 - cpu0, 100.0 * (cpu1 - cpu0) / ((double)(t1 - t0) / 1e9));
    else
      printf("target_cpu_s=\ntarget_cpu_pct=\n");  // the target is gone
    printf("load_cpu_s=%.2f\nload_cpu_pct=%.0f\n", self1 - self0, 100.0 * (self1 - self0) / ((double)(t1 - t0) / 1e9));
    if (opt.nproxy && proxy0 >= 0 && proxy1 >= 0)
      printf("proxy_cpu_s=%.2f\nproxy_cpu_pct=%.0f\n", proxy1 - proxy0,
             100.0 * (proxy1 - proxy0) / ((double)(t1 - t0) / 1e9));
    else
      printf("proxy_cpu_s=\nproxy_cpu_pct=\n");
    printf("rss_end_kb=%ld\nhwm_kb=%ld\n", rss_end, hwm);
    printf("closed_by_peer=%ld\nprotocol_errors=%ld\napp_pings=%" PRIu64 "\nother_frames=%" PRIu64 "\n",
           st.closed_by_peer, st.protocol_errors, st.app_pings, st.other_frames);
    qsort(lat, lat_n, sizeof *lat, cmp_i64);
    double sum = 0;
    for (size_t i = 0; i < lat_n; ++i) sum += (double)lat[i];
    printf("lat_samples=%zu\nlat_mean_us=%.1f\nlat_p50_us=%.1f\nlat_p90_us=%.1f\nlat_p99_us=%.1f\n"
           "lat_p999_us=%.1f\nlat_max_us=%.1f\n",
           lat_n, lat_n ? sum / (double)lat_n / 1000.0 : -1, pct(50), pct(90), pct(99), pct(99.9),
           lat_n ? (double)lat[lat_n - 1] / 1000.0 : -1);
  }
  for (long i = 0; i < nconns; ++i)
    if (conns[i].fd >= 0) close(conns[i].fd);
  for (long k = 0; k < opt.subscribers; ++k)
    if (sub_fds[k] > 0) close(sub_fds[k]);
  printf("error=0\n");
  return 0;
}
