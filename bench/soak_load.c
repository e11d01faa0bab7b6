// Load tool for bench/soak.sh: many WebSockets, /rpc and attachment traffic,
// clients that vanish mid-request, browsers that stop reading, and the
// backend restarted on a schedule, all against one running UI server.
//
//   gcc -O2 -pthread -o soak_load bench/soak_load.c
//   soak_load --ui PATH --ui-pid PID --rpc-sock PATH --first-user ID --users N
//             --channel ID --attachment ID --attachment-size BYTES
//             [--duration S] [--warmup S] [...] -- BACKEND-COMMAND...
//
// Threads:
//  - main: epoll over the WebSockets (stable ones, stallers, short-lived
//    "vanishing" clients), samples the server (RSS, descriptors, /health) and
//    prints the reports at start (end of warm-up), middle and end;
//  - poster: message.send through /rpc at --msg-rate, each message numbered
//    ("soak <k>") so that every stable connection's receipt of it is counted;
//  - reader: attachment downloads (with and without If-None-Match) and
//    read-only /rpc calls at --read-rate;
//  - restarter: starts the backend, and stops and starts it again every
//    --restart-s seconds.
//
// Judged only on the stable connections (never closed by us, answering every
// ping): their "seq" numbers must go 1 by 1 with no gap and no repeat, and
// every message must reach all of them or none of them (none: posted while
// the server's event subscriber was disconnected from a restarting backend,
// which the server does not make up for). Everything is bounded in time;
// the process stops by itself. Exit status: 0 goals met, 1 a goal missed,
// 2 the tool itself failed.

#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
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
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "load_util.h"

// ----- small helpers ----------------------------------------------------------

static uint64_t t0_ns;  // start of the run
// The subtraction is unsigned, so t must not lie before t0_ns or the result turns into a huge
// number. main sets t0_ns right after the options are parsed, ahead of the first note() call.
static double since_start(uint64_t t) { return (double)(t - t0_ns) / 1e9; }
static double now_s(void) { return since_start(mono_ns()); }

static void die(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
// Ends the whole process with status 2 from whichever thread calls it. It is for faults of the
// tool or its set-up. A missed goal must not come through here, because main reports that with
// status 1.
static void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "soak_load: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  fflush(stdout);
  exit(2);
}

static void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  printf("[%7.1fs] ", now_s());
  vprintf(fmt, ap);
  printf("\n");
  va_end(ap);
}

// nanosleep writes the time still to wait back into ts, so a signal does not shorten the sleep:
// the loop goes on with the rest. The split turns 2500000000 into 2 s and 500000000 ns, which
// keeps the nanosecond part below one second as nanosleep demands.
static void sleep_ns(uint64_t ns) {
  struct timespec ts = {(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Counts the entries of /proc/PID/fd without "." and "..". A directory that cannot be opened, for
// instance because the process is gone, gives -1, and that value goes into the samples as it is.
static long proc_fd_count(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", pid);
  DIR* d = opendir(path);
  if (!d) return -1;
  long n = 0;
  struct dirent* e;
  while ((e = readdir(d)))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Running (not gone, not a zombie).
static int proc_alive(int pid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  // The second field of the stat line is the program name in brackets, which may itself hold
  // spaces and brackets. Searching for the last ')' skips it whole: in "123 (a b) S 1" p[2] is
  // then 'S', the state letter.
  char* p = strrchr(buf, ')');
  return p && p[1] == ' ' && p[2] != 'Z' && p[2] != 'X';
}

// ----- options ----------------------------------------------------------------

static struct {
  const char* ui_path;
  const char* rpc_sock;  // the backend's, to tell when a restarted backend listens
  const char* csv_path;
  const char* backend_log;
  const char* backend_pid_file;
  int ui_pid;
  long first_user, users, conns_per_user, stallers;
  // A warmup_s of -1 means "not given"; parse_options then works it out from the duration and the
  // message rate.
  long duration_s, warmup_s, restart_s, sample_s;
  double msg_rate, read_rate, churn_rate;
  long channel_id, attachment_id, attachment_size;
  char** backend_argv;
} opt = {.conns_per_user = 2,
         .stallers = 50,
         .duration_s = 1200,
         .warmup_s = -1,
         .restart_s = 120,
         .sample_s = 10,
         .msg_rate = 2,
         .read_rate = 4,
         .churn_rate = 10};

// Each user's session keeps its newest 500 events; once the buffers hold
// only messages the memory they take stops growing.
#define REPLAY_BUFFER_EVENTS 500
// Seconds until a buffer holds only messages, plus 30 s of slack: at the default 2 messages/s that
// is 500 / 2 + 30 = 280. The division needs msg_rate above 0, which parse_options checks before
// its first call. main uses the same figure to decide whether memory growth can be judged.
static long buffers_full_s(void) { return (long)(REPLAY_BUFFER_EVENTS / opt.msg_rate) + 30; }

static void usage(void) {
  fprintf(stderr,
          "usage: soak_load --ui PATH --ui-pid PID --rpc-sock PATH --first-user ID --users N --channel ID\n"
          "         --attachment ID --attachment-size BYTES [--conns-per-user K] [--stallers S]\n"
          "         [--duration S] [--warmup S] [--restart-s S] [--sample-s S] [--msg-rate R] [--read-rate R]\n"
          "         [--churn-rate R] [--csv PATH] [--backend-log PATH] [--backend-pid-file PATH]\n"
          "         -- BACKEND-COMMAND...\n");
  exit(2);
}

// Takes long options up to "--"; the words after it become the backend's argv unchanged. Numbers
// go through atoi, atol and atof, which give 0 for text that is no number, so the lower bounds
// checked after the loop also catch mistyped values of the options listed there.
static void parse_options(int argc, char** argv) {
  static const struct option longopts[] = {{"ui", required_argument, 0, 'u'},
                                           {"ui-pid", required_argument, 0, 'p'},
                                           {"rpc-sock", required_argument, 0, 'R'},
                                           {"first-user", required_argument, 0, 'f'},
                                           {"users", required_argument, 0, 'n'},
                                           {"conns-per-user", required_argument, 0, 'k'},
                                           {"stallers", required_argument, 0, 's'},
                                           {"duration", required_argument, 0, 'd'},
                                           {"warmup", required_argument, 0, 'w'},
                                           {"restart-s", required_argument, 0, 'r'},
                                           {"sample-s", required_argument, 0, 'S'},
                                           {"msg-rate", required_argument, 0, 'm'},
                                           {"read-rate", required_argument, 0, 'a'},
                                           {"churn-rate", required_argument, 0, 'c'},
                                           {"channel", required_argument, 0, 'C'},
                                           {"attachment", required_argument, 0, 'A'},
                                           {"attachment-size", required_argument, 0, 'z'},
                                           {"csv", required_argument, 0, 'v'},
                                           {"backend-log", required_argument, 0, 'l'},
                                           {"backend-pid-file", required_argument, 0, 'P'},
                                           {0, 0, 0, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", longopts, NULL)) != -1) {
    switch (c) {
      case 'u': opt.ui_path = optarg; break;
      case 'p': opt.ui_pid = atoi(optarg); break;
      case 'R': opt.rpc_sock = optarg; break;
      case 'f': opt.first_user = atol(optarg); break;
      case 'n': opt.users = atol(optarg); break;
      case 'k': opt.conns_per_user = atol(optarg); break;
      case 's': opt.stallers = atol(optarg); break;
      case 'd': opt.duration_s = atol(optarg); break;
      case 'w': opt.warmup_s = atol(optarg); break;
      case 'r': opt.restart_s = atol(optarg); break;
      case 'S': opt.sample_s = atol(optarg); break;
      case 'm': opt.msg_rate = atof(optarg); break;
      case 'a': opt.read_rate = atof(optarg); break;
      case 'c': opt.churn_rate = atof(optarg); break;
      case 'C': opt.channel_id = atol(optarg); break;
      case 'A': opt.attachment_id = atol(optarg); break;
      case 'z': opt.attachment_size = atol(optarg); break;
      case 'v': opt.csv_path = optarg; break;
      case 'l': opt.backend_log = optarg; break;
      case 'P': opt.backend_pid_file = optarg; break;
      default: usage();
    }
  }
  // At least one word must be left over, since spawn_backend runs backend_argv[0].
  if (optind >= argc) usage();
  opt.backend_argv = argv + optind;
  if (!opt.ui_path || !opt.rpc_sock || opt.ui_pid <= 0 || opt.users < 1 || opt.conns_per_user < 1 ||
      opt.first_user < 1 || opt.channel_id < 1 || opt.attachment_id < 1 || opt.duration_s < 30 || opt.msg_rate <= 0)
    usage();
  // Warm-up: sessions made and every replay buffer full (RSS grows until
  // then, by design), at most half the run.
  if (opt.warmup_s < 0) {
    // With the defaults 1200 / 6 = 200 is cut to 180, then raised to 280 for the buffers, and half
    // the run (600) leaves it at 280. A run of 300 s gives 50, then 280, then 150, which is
    // shorter than the buffers need, so main will not judge RSS.
    long w = opt.duration_s / 6 < 180 ? opt.duration_s / 6 : 180;
    if (w < buffers_full_s()) w = buffers_full_s();
    if (w > opt.duration_s / 2) w = opt.duration_s / 2;
    opt.warmup_s = w;
  }
  // This floor also applies to a value given by hand, and it wins over the half-run rule: for the
  // shortest run allowed, 30 s, half would be 15 and the warm-up becomes 20.
  if (opt.warmup_s < 20) opt.warmup_s = 20;
}

// ----- shared state -------------------------------------------------------------

static atomic_int stop_all;      // end of the run: every thread winds down
// Raised well before stop_all. It ends the poster and the reader, and also keeps the restarter
// from beginning a new restart and the stallers from reconnecting, so that main can collect the
// last events in a quiet period.
static atomic_int stop_posting;  // end of the load: the poster stops first

// Messages posted: index k (1-based). Written by the poster, read by main.
#define MAX_MSGS 200000
// A plain array is enough because the poster alone writes it and main reads it only after joining
// the poster. Index 0 stays unused, as messages are numbered from 1.
static uint8_t msg_ok[MAX_MSGS];           // 1: /rpc answered with a result
// Atomic, unlike msg_ok, because main reads the send time while the poster is still running, when
// an event arrives.
static _Atomic uint64_t msg_sent_ns[MAX_MSGS];
static uint16_t msg_recv[MAX_MSGS];       // receipts on stable connections
// Stored before the request goes out, so it includes messages whose call failed.
static atomic_long msgs_posted;           // highest k used

// Error and outcome counters, by kind. Each thread owns the ones it writes.
typedef struct {
  const char* name;
  atomic_long n;
  int expected;  // 1: a consequence of the backend restarts or of the client's own abort
} counter_t;

enum {
  C_POST_OK, C_POST_502_BACKEND, C_POST_502_OTHER, C_POST_RPC_ERROR, C_POST_OTHER_STATUS, C_POST_IO,
  C_READ_RPC_OK, C_READ_RPC_502, C_READ_RPC_OTHER, C_ATT_200_OK, C_ATT_304_OK, C_ATT_502, C_ATT_SHORT, C_ATT_OTHER,
  C_READ_IO,
  C_WS_STABLE_CLOSED, C_WS_STABLE_PROTO, C_WS_HANDSHAKE_FAIL,
  C_STALL_DROPPED, C_STALL_NOT_DROPPED, C_STALL_RESUME_REPLAYED, C_STALL_RESUME_TOO_OLD, C_STALL_RESUME_NO_BUFFER,
  C_STALL_RESUME_BAD,
  C_CHURN_OK, C_CHURN_NO_ANSWER, C_CHURN_CONNECT, C_CHURN_TIMEOUT, C_CHURN_BAD_ANSWER,
  C_HEALTH_FAIL,
  C_COUNT
};

static counter_t counters[C_COUNT] = {
    [C_POST_OK] = {"rpc message.send ok", 0, 1},
    [C_POST_502_BACKEND] = {"rpc message.send 502 (backend down or restarting)", 0, 1},
    [C_POST_502_OTHER] = {"rpc message.send 502 (other text)", 0, 0},
    [C_POST_RPC_ERROR] = {"rpc message.send JSON-RPC error", 0, 0},
    [C_POST_OTHER_STATUS] = {"rpc message.send other status", 0, 0},
    [C_POST_IO] = {"rpc message.send connection error / timeout", 0, 0},
    [C_READ_RPC_OK] = {"rpc read calls ok", 0, 1},
    [C_READ_RPC_502] = {"rpc read calls 502 (backend down or restarting)", 0, 1},
    [C_READ_RPC_OTHER] = {"rpc read calls other answer", 0, 0},
    [C_ATT_200_OK] = {"attachment 200, all bytes", 0, 1},
    [C_ATT_304_OK] = {"attachment 304 (If-None-Match)", 0, 1},
    [C_ATT_502] = {"attachment 502 (backend down or restarting)", 0, 1},
    [C_ATT_SHORT] = {"attachment 200 with missing bytes", 0, 0},
    [C_ATT_OTHER] = {"attachment other status", 0, 0},
    [C_READ_IO] = {"reader connection error / timeout", 0, 0},
    [C_WS_STABLE_CLOSED] = {"stable WebSocket closed by the server", 0, 0},
    [C_WS_STABLE_PROTO] = {"stable WebSocket framing error", 0, 0},
    [C_WS_HANDSHAKE_FAIL] = {"WebSocket handshake failed (stable or staller)", 0, 0},
    [C_STALL_DROPPED] = {"staller dropped by the server (heartbeat)", 0, 1},
    [C_STALL_NOT_DROPPED] = {"staller still connected after 90 s without reading", 0, 0},
    [C_STALL_RESUME_REPLAYED] = {"staller reconnect: replay from resume_from", 0, 1},
    [C_STALL_RESUME_TOO_OLD] = {"staller reconnect: resume.failed too_old", 0, 1},
    [C_STALL_RESUME_NO_BUFFER] = {"staller reconnect: resume.failed no_buffer", 0, 1},
    [C_STALL_RESUME_BAD] = {"staller reconnect: replay did not start at resume_from + 1", 0, 0},
    [C_CHURN_OK] = {"vanishing clients: cut as planned", 0, 1},
    [C_CHURN_NO_ANSWER] = {"vanishing clients: closed by the server before any answer", 0, 0},
    [C_CHURN_CONNECT] = {"vanishing clients: connect failed", 0, 0},
    [C_CHURN_TIMEOUT] = {"vanishing clients: no answer within 10 s", 0, 0},
    [C_CHURN_BAD_ANSWER] = {"vanishing clients: unexpected answer", 0, 0},
    [C_HEALTH_FAIL] = {"GET /health failed", 0, 0},
};

// The addition is atomic because main prints the table while the worker threads are still
// counting.
static void count(int c) { atomic_fetch_add(&counters[c].n, 1); }

// Backend restarts.
#define MAX_RESTARTS 256
// The restarter fills down_ns and up_ns of a slot and then publishes it by raising nrestarts.
// Other threads must therefore load nrestarts first and look no further than nrestarts - 1. A
// restart that fails leaves nrestarts alone, and the next attempt reuses its slot.
static struct {
  uint64_t down_ns, up_ns;             // stop sent / new backend accepts connections
  _Atomic uint64_t first_event_ns;      // first message posted after up_ns received on a stable connection
  _Atomic uint64_t first_post_ok_ns;    // first successful message.send after up_ns
} restarts[MAX_RESTARTS];
// Counts restarts after which the backend listened again; failed ones go to
// backend_spawn_failures.
static atomic_int nrestarts;
static atomic_int backend_pid;
static atomic_int backend_spawn_failures;
// Written by main before it creates the threads, so the restarter can read it without an atomic.
static uint64_t end_ns;  // end of the load

// ----- HTTP/1.1 exchanges for the worker threads (blocking) ----------------------

typedef struct {
  int status;  // -1: connection error or timeout
  char* data;  // whole answer
  size_t len;
  size_t head_len;  // bytes up to and including the empty line
} answer_t;

static void answer_free(answer_t* a) {
  free(a->data);
  a->data = NULL;
}

// Sends `req` on a fresh connection and reads until the server closes.
static answer_t http_exchange(const char* req, size_t req_len, int timeout_s) {
  answer_t a = {-1, NULL, 0, 0};
  int fd = connect_unix(opt.ui_path, timeout_s, timeout_s);
  if (fd < 0) return a;
  if (write_all(fd, req, req_len) != 0) {
    close(fd);
    return a;
  }
  size_t cap = 16384;
  a.data = malloc(cap);
  if (!a.data) die("out of memory");
  uint64_t deadline = mono_ns() + (uint64_t)timeout_s * 1000000000ull;
  for (;;) {
    if (a.len == cap) {
      cap *= 2;
      a.data = realloc(a.data, cap);
      if (!a.data) die("out of memory");
    }
    ssize_t n = read(fd, a.data + a.len, cap - a.len);
    if (n > 0) {
      a.len += (size_t)n;
      // The deadline bounds a server that keeps sending slowly, where no single read would time
      // out. What has arrived by then is still parsed below.
      if (mono_ns() > deadline) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Dropping the length makes the search for the end of the head fail, so the status stays -1
    // and a half-received answer is counted as an I/O error, not judged by its status line.
    if (n < 0) a.len = 0;  // timeout or error: no usable answer
    break;
  }
  close(fd);
  const char* sep = find_bytes(a.data, a.len, "\r\n\r\n");
  // The 12 bytes are "HTTP/1.1 " (9) and a three-digit status. The empty line must be present too:
  // it gives head_len, from which the callers find the body, and it stops atoi inside the received
  // bytes.
  if (a.len >= 12 && memcmp(a.data, "HTTP/1.1 ", 9) == 0 && sep) {
    a.status = atoi(a.data + 9);
    a.head_len = (size_t)(sep - a.data) + 4;
  }
  return a;
}

static answer_t rpc_post(const char* body, int timeout_s) {
  char req[1024];
  size_t bl = strlen(body);
  int n = snprintf(req, sizeof req,
                   "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                   "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
                   bl, body);
  // snprintf returns the length it would have needed, so a value of 1024 or more means a cut
  // request. Sending that would leave the server waiting for the rest of Content-Length bytes.
  if (n <= 0 || (size_t)n >= sizeof req) die("request too long");
  return http_exchange(req, (size_t)n, timeout_s);
}

// Tells the 502s that a stopping or starting backend explains (three known texts or an empty body)
// from other 502s, which count as errors. Callers must have ruled out a status below 0 first,
// because data may be NULL then.
static int is_backend_502(const answer_t* a) {
  const char* body = a->data + a->head_len;
  size_t bl = a->len - a->head_len;
  return a->status == 502 && (find_bytes(body, bl, "Backend unavailable") || find_bytes(body, bl, "Invalid response") ||
                              find_bytes(body, bl, "Write failed") || bl == 0);
}

// ----- poster: message.send at a steady rate ---------------------------------------

static void* poster(void* arg) {
  (void)arg;
  const uint64_t period = (uint64_t)(1e9 / opt.msg_rate);
  uint64_t start = mono_ns();
  char body[512];
  // Due times are computed from the start, not from the previous call, so the mean rate holds
  // after a delay. At 2 messages/s the period is 0.5 s; a call that takes 1.6 s leaves the next
  // three messages overdue, and they go out back to back.
  for (long k = 1; k < MAX_MSGS && !atomic_load(&stop_posting) && !atomic_load(&stop_all); ++k) {
    uint64_t due = start + (uint64_t)(k - 1) * period;
    uint64_t now = mono_ns();
    if (due > now) sleep_ns(due - now);
    // Authors rotate so that the presence of every user is exercised a little.
    long author = opt.first_user + (k % opt.users);
    snprintf(body, sizeof body,
             "{\"jsonrpc\":\"2.0\",\"id\":%ld,\"method\":\"message.send\",\"params\":{\"channel_id\":%ld,"
             "\"user_id\":%ld,\"content\":\"soak %ld\"}}",
             k, opt.channel_id, author, k);
    // The send time and the highest number are stored before the call, because main can receive
    // the event of message k before the /rpc answer comes back here. on_text needs the time by
    // then to tell whether k was sent after a restart.
    atomic_store(&msg_sent_ns[k], mono_ns());
    atomic_store(&msgs_posted, k);
    answer_t a = rpc_post(body, 10);
    if (a.status < 0) {
      count(C_POST_IO);
    } else if (a.status == 200) {
      const char* b = a.data + a.head_len;
      size_t bl = a.len - a.head_len;
      if (find_bytes(b, bl, "\"result\"")) {
        msg_ok[k] = 1;
        count(C_POST_OK);
        // Only a message sent after up_ns shows that the new backend works; one sent earlier and
        // answered late proves nothing. This thread is the sole writer of first_post_ok_ns, so a
        // load followed by a store is enough to keep the first time.
        int r = atomic_load(&nrestarts);
        if (r > 0 && msg_sent_ns[k] > restarts[r - 1].up_ns && atomic_load(&restarts[r - 1].first_post_ok_ns) == 0)
          atomic_store(&restarts[r - 1].first_post_ok_ns, mono_ns());
      } else {
        count(C_POST_RPC_ERROR);
        // Quotes the first three such answers and then stays quiet, so that a lasting fault does
        // not flood the log; the counter goes on.
        if (counters[C_POST_RPC_ERROR].n <= 3) note("message.send error answer: %.*s", (int)(bl > 300 ? 300 : bl), b);
      }
    } else if (is_backend_502(&a)) {
      count(C_POST_502_BACKEND);
    } else if (a.status == 502) {
      count(C_POST_502_OTHER);
    } else {
      count(C_POST_OTHER_STATUS);
    }
    answer_free(&a);
  }
  return NULL;
}

// ----- reader: attachments and read-only calls ---------------------------------------

static void* reader(void* arg) {
  (void)arg;
  // A rate of 0 switches the reader off, and this return also keeps the division below from a zero
  // rate.
  if (opt.read_rate <= 0) return NULL;
  const uint64_t period = (uint64_t)(1e9 / opt.read_rate);
  uint64_t start = mono_ns();
  char etag[256] = "";
  char req[1024], body[256];
  for (long i = 0; !atomic_load(&stop_posting) && !atomic_load(&stop_all); ++i) {
    uint64_t due = start + (uint64_t)i * period;
    uint64_t now = mono_ns();
    if (due > now) sleep_ns(due - now);
    // Four kinds in turn: a plain download, a conditional one, message.list, and a batch of two
    // calls. At the default 4 per second each comes round once a second.
    int kind = (int)(i % 4);
    if (kind <= 1) {
      // Attachment: every other one revalidates with the entity tag seen before.
      int conditional = kind == 1 && etag[0];
      int n = snprintf(req, sizeof req, "GET /api/attachment/%ld HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n%s%s%s\r\n",
                       opt.attachment_id, conditional ? "If-None-Match: " : "", conditional ? etag : "",
                       conditional ? "\r\n" : "");
      answer_t a = http_exchange(req, (size_t)n, 20);
      if (a.status < 0) {
        count(C_READ_IO);
      } else if (a.status == 200) {
        if (a.len - a.head_len == (size_t)opt.attachment_size) {
          count(C_ATT_200_OK);
          const char* e = strcasestr(a.data, "\r\netag: ");
          if (e && e < a.data + a.head_len) {
            e += 8;
            const char* end = strstr(e, "\r\n");
            size_t el = (size_t)(end - e);
            // A tag too long for the array is ignored and the one held before stays in use. Until
            // a first tag is stored, the conditional turn sends a plain download.
            if (el < sizeof etag) {
              memcpy(etag, e, el);
              etag[el] = 0;
            }
          }
        } else {
          count(C_ATT_SHORT);
        }
      } else if (a.status == 304 && conditional) {
        // A 304 is right only as the answer to If-None-Match; without that header it falls through
        // to the unexpected outcomes.
        count(C_ATT_304_OK);
      } else if (is_backend_502(&a)) {
        count(C_ATT_502);
      } else {
        count(C_ATT_OTHER);
        if (counters[C_ATT_OTHER].n <= 3) note("attachment answer: status %d", a.status);
      }
      answer_free(&a);
    } else {
      if (kind == 2)
        snprintf(body, sizeof body,
                 "{\"jsonrpc\":\"2.0\",\"id\":%ld,\"method\":\"message.list\",\"params\":{\"channel_id\":%ld,"
                 "\"limit\":50}}",
                 i, opt.channel_id);
      else
        snprintf(body, sizeof body,
                 "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"user.get\",\"params\":{\"id\":%ld}},"
                 "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"channel.get\",\"params\":{\"id\":%ld}}]",
                 opt.first_user + i % opt.users, opt.channel_id);
      answer_t a = rpc_post(body, 10);
      if (a.status < 0) {
        count(C_READ_IO);
      } else if (a.status == 200 && find_bytes(a.data + a.head_len, a.len - a.head_len, "\"result\"") &&
                 !find_bytes(a.data + a.head_len, a.len - a.head_len, "\"error\"")) {
        // The batch answers with status 200 even if one of its calls failed, so the status alone
        // is not enough: a result must be there and no error member beside it.
        count(C_READ_RPC_OK);
      } else if (is_backend_502(&a)) {
        count(C_READ_RPC_502);
      } else {
        count(C_READ_RPC_OTHER);
        if (counters[C_READ_RPC_OTHER].n <= 3)
          note("read call answer: status %d %.*s", a.status, (int)(a.len > 300 ? 300 : a.len), a.data ? a.data : "");
      }
      answer_free(&a);
    }
  }
  return NULL;
}

// ----- restarter: the backend's life cycle -----------------------------------------------

static int spawn_backend(void) {
  // Returns the child's pid, or -1 if fork failed. A command that cannot be executed does not show
  // here: the child then exits with 127, and wait_backend_listening notices that.
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (opt.backend_log) {
      // O_APPEND keeps the output of earlier backends when a restart opens the log again. The
      // opened descriptor closes at exec, while the copies dup2 puts on 1 and 2 stay open for the
      // backend.
      int fd = open(opt.backend_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
    }
    // A process group of its own keeps a Ctrl-C at the terminal from reaching the backend
    // directly; the tool signals it by pid in stop_backend.
    setpgid(0, 0);
    execvp(opt.backend_argv[0], opt.backend_argv);
    // _exit and not exit: the child holds a copy of the parent's stdio buffers, and flushing them
    // here would print the parent's pending output a second time.
    _exit(127);
  }
  // Rewritten at each start, so the file names the newest backend. Failing to open it does not
  // stop the run.
  if (opt.backend_pid_file) {
    FILE* f = fopen(opt.backend_pid_file, "w");
    if (f) {
      fprintf(f, "%d\n", (int)pid);
      fclose(f);
    }
  }
  return (int)pid;
}

// A successful connect to the backend's socket is the proof that it listens; the connection is
// closed unused. The waitpid in the loop ends the wait early when the process has already exited,
// and reaps it. A timeout also gives -1, with the process possibly still running.
static int wait_backend_listening(int pid, int timeout_s) {
  uint64_t deadline = mono_ns() + (uint64_t)timeout_s * 1000000000ull;
  while (mono_ns() < deadline) {
    int fd = connect_unix(opt.rpc_sock, 1, 1);
    if (fd >= 0) {
      close(fd);
      return 0;
    }
    if (waitpid(pid, NULL, WNOHANG) == pid) return -1;
    sleep_ns(5000000);
  }
  return -1;
}

// Gives the backend 100 x 50 ms = 5 s to end after SIGTERM and then kills it. In both cases it is
// reaped, so no zombie remains. The test on pid matters: kill with 0 or -1 would signal the tool's
// own group or every process it may signal.
static void stop_backend(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return;
    sleep_ns(50000000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

static void* restarter(void* arg) {
  (void)arg;
  uint64_t next = t0_ns + (uint64_t)opt.restart_s * 1000000000ull;
  while (!atomic_load(&stop_all)) {
    // Short sleeps let the thread see stop_all within about 0.1 s, where sleeping for a whole
    // restart interval would hold up main's join.
    sleep_ns(100000000);
    if (opt.restart_s <= 0 || mono_ns() < next || atomic_load(&stop_posting)) continue;
    // A restart must leave time to see the recovery before the end.
    if (mono_ns() + 20000000000ull > end_ns) continue;
    // Moves along the fixed schedule (120 s, 240 s, ... after the start with the defaults), so the
    // time a restart takes does not push later ones back. It is moved before the attempt, so a
    // failed restart is not retried at once.
    next += (uint64_t)opt.restart_s * 1000000000ull;
    int r = atomic_load(&nrestarts);
    if (r >= MAX_RESTARTS) continue;
    restarts[r].down_ns = mono_ns();
    stop_backend(atomic_load(&backend_pid));
    int pid = spawn_backend();
    // Stored before the wait, so that the final stop_backend in main knows this process even if it
    // never starts to listen.
    atomic_store(&backend_pid, pid);
    if (pid < 0 || wait_backend_listening(pid, 15) != 0) {
      atomic_fetch_add(&backend_spawn_failures, 1);
      note("restart %d: the backend did not come back", r + 1);
      continue;
    }
    restarts[r].up_ns = mono_ns();
    // Must follow the store of up_ns: raising the count is what lets the poster and main read this
    // slot.
    atomic_store(&nrestarts, r + 1);
    note("restart %d: backend stopped and listening again after %.2f s (pid %d)", r + 1,
         (double)(restarts[r].up_ns - restarts[r].down_ns) / 1e9, pid);
  }
  return NULL;
}

// ----- WebSockets and vanishing clients (main thread) ---------------------------------------

enum { K_STABLE, K_STALLER, K_CHURN };
// S_FREE is 0, so the zeroed slots start out free. A stable slot goes from S_HANDSHAKE to S_OPEN
// and ends in S_FREE; a staller circles through S_HANDSHAKE, S_OPEN, S_STALLING and S_WAITING; a
// vanishing client stays in S_HANDSHAKE until it is cut.
enum { S_FREE, S_HANDSHAKE, S_OPEN, S_STALLING, S_WAITING };  // S_WAITING: staller between connections

// Vanishing clients, one kind each in turn.
enum {
  CH_HEAD_CUT,       // part of a request head, then gone
  CH_RPC_BODY_CUT,   // POST /rpc announcing 4096 bytes, 64 sent
  CH_RPC_UNREAD,     // a whole /rpc request, gone before the answer
  CH_ATTACH_CUT,     // attachment download, gone after the first bytes
  CH_STATIC_CUT,     // 3 MB static file, gone after the first bytes
  CH_H2_CUT,         // the same over HTTP/2
  CH_WS_FRAME_CUT,   // WebSocket of a stable user, gone in the middle of a frame
  CH_WS_VANISH,      // WebSocket of a user without an account, gone without a Close frame
  CH_WS_HEAD_CUT,    // half a WebSocket upgrade request
  CH_KINDS
};
static const char* churn_names[CH_KINDS] = {"request head cut",         "/rpc body cut",
                                            "/rpc answer not read",     "attachment download cut",
                                            "3 MB static file cut",     "HTTP/2 download cut",
                                            "WebSocket cut mid-frame",  "WebSocket gone without Close",
                                            "WebSocket upgrade head cut"};
// Counts just the clients that ended as planned, by kind; the failed ones show in the outcome
// counters without their kind.
static long churn_done[CH_KINDS];

typedef struct {
  int fd;
  int kind;
  int state;
  int churn;
  uint64_t user;
  // Bytes of an unfinished handshake head or frame, kept from one read to the next. The buffer
  // belongs to the slot and outlives the connection: conn_close resets the length and leaves the
  // memory for reuse.
  char* carry;
  size_t carry_len, carry_cap;
  // sequence checks
  uint64_t last_seq;
  uint64_t events;
  // gaps adds up the missing numbers, not the places where some are missing: 10 followed by 14
  // counts as 3.
  uint64_t gaps, dups;
  int resumed;          // staller: waiting for the first frame after a resume
  uint64_t resume_from;
  uint64_t until_ns;    // staller: end of the current phase; churn: deadline
  uint64_t stall_since;
} conn_t;

static conn_t* conns;
// conns is laid out in three ranges: stable from 0, stallers from nstable, vanishing clients from
// churn_first up to nconns. With 100 users and the defaults these are 0-199, 200-249 and 250-313.
// Loops rely on these borders to pick a kind.
static long nstable, nconns, churn_first, churn_slots;
static int epfd = -1;
// One buffer serves all WebSockets, which works because only the main thread reads them and
// leftovers move to the slot's carry before the next connection is read.
static char rbuf[256 * 1024];

static struct {
  uint64_t app_pings, stable_events, stable_gaps, stable_dups, stable_gap_conns, staller_events;
  uint64_t stable_unparsed;
} st;

// The part of the upgrade request that follows the request line, with the closing empty line. A
// fixed key will do here, since ws_readable looks for the 101 status and does not check the accept
// value.
static const char WS_KEY_HEAD[] =
    "Host: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Leaves the slot S_FREE, which for a staller would mean no further reconnect; staller_lost
// therefore closes by itself and sets S_WAITING. A slot without a descriptor may be passed as
// well.
static void conn_close(conn_t* c) {
  if (c->fd >= 0) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
  }
  c->fd = -1;
  c->carry_len = 0;
  c->state = S_FREE;
}

// Stores the slot's index as the event data, which poll_once turns back into a conn_t. Events are
// level-triggered, so data left unread is reported again at the next epoll_wait.
static int watch(conn_t* c, uint32_t events, int add) {
  struct epoll_event ev = {.events = events, .data.u32 = (uint32_t)(c - conns)};
  return epoll_ctl(epfd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c->fd, &ev);
}

// Opens a WebSocket (non-blocking after the connect); the 101 is read in the loop.
static int ws_open(conn_t* c, uint64_t user, long resume_from) {
  int fd = connect_unix(opt.ui_path, 2, 2);
  if (fd < 0) return -1;
  char req[512];
  int n;
  if (resume_from >= 0)
    n = snprintf(req, sizeof req, "GET /ws/user/%" PRIu64 "?resume_from=%ld HTTP/1.1\r\n%s", user, resume_from,
                 WS_KEY_HEAD);
  else
    n = snprintf(req, sizeof req, "GET /ws/user/%" PRIu64 " HTTP/1.1\r\n%s", user, WS_KEY_HEAD);
  set_nonblock(fd);
  if (write_all(fd, req, (size_t)n) != 0) {
    close(fd);
    return -1;
  }
  c->fd = fd;
  c->user = user;
  c->state = S_HANDSHAKE;
  c->carry_len = 0;
  if (watch(c, EPOLLIN | EPOLLRDHUP, 1) != 0) die("epoll_ctl: %s", strerror(errno));
  return 0;
}

// Replaces the carry with n bytes, and n = 0 empties it. The buffer starts at 256 bytes or more
// and does not shrink, so a slot that once held a large partial frame keeps that memory.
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

static void on_text(conn_t* c, const char* p, size_t n) {
  // Handled first, because a ping is not a numbered event and must not reach the sequence checks.
  // The pong goes out at once: a connection that does not answer is what the server's heartbeat
  // drops.
  if (find_bytes(p, n, "\"type\":\"ping\"")) {
    ++st.app_pings;
    static const char pong[] = "{\"type\":\"pong\"}";
    send_masked(c->fd, 1, pong, sizeof pong - 1);
    return;
  }
  if (c->kind == K_STALLER && c->resumed && find_bytes(p, n, "\"type\":\"resume.failed\"")) {
    c->resumed = 0;
    count(find_bytes(p, n, "too_old") ? C_STALL_RESUME_TOO_OLD : C_STALL_RESUME_NO_BUFFER);
    // With 0 the next staller_start asks for no resume unless a numbered frame has arrived in
    // between and set a new position.
    c->last_seq = 0;  // live frames follow from wherever the session is
    return;
  }
  uint64_t seq;
  if (!parse_u64_after(p, n, "\"seq\":", &seq)) {
    if (c->kind == K_STABLE) ++st.stable_unparsed;
    return;
  }
  ++c->events;
  if (c->kind == K_STALLER) {
    ++st.staller_events;
    // Just the first numbered frame after a reconnect is checked: having asked to resume from 41,
    // it must be 42. Later jumps on a staller are accepted and not counted as gaps.
    if (c->resumed) {
      c->resumed = 0;
      count(seq == c->resume_from + 1 ? C_STALL_RESUME_REPLAYED : C_STALL_RESUME_BAD);
    }
    c->last_seq = seq;
    return;
  }
  ++st.stable_events;
  // 0 means no numbered frame so far. The first number is taken as it comes, since a session may
  // already be well past 1 when the connection opens.
  if (c->last_seq != 0) {
    if (seq > c->last_seq + 1) {
      if (c->gaps == 0) ++st.stable_gap_conns;
      c->gaps += seq - c->last_seq - 1;
      st.stable_gaps += seq - c->last_seq - 1;
      // Limits the notes without a counter of its own: for gaps of equal size the total stays
      // within five times the current one for the first five. Gaps of 3 are noted at totals 3 to
      // 15, and at 18 the notes stop; a much larger gap later is reported again.
      if (st.stable_gaps <= 5 * (seq - c->last_seq - 1))
        note("seq gap on stable connection %ld (user %" PRIu64 "): %" PRIu64 " -> %" PRIu64, (long)(c - conns),
             c->user, c->last_seq, seq);
    } else if (seq <= c->last_seq) {
      ++c->dups;
      ++st.stable_dups;
      if (st.stable_dups <= 5)
        note("seq repeat on stable connection %ld (user %" PRIu64 "): %" PRIu64 " after %" PRIu64, (long)(c - conns),
             c->user, seq, c->last_seq);
    }
  }
  // Keeps the highest number. If 9 arrives after 10 it is counted as a repeat, and the following
  // 11 still fits, where stepping back to 9 would report a false gap.
  if (seq > c->last_seq) c->last_seq = seq;
  if (find_bytes(p, n, "\"type\":\"message.created\"")) {
    uint64_t k;
    // The number in the content leads back to the poster's index k. The range test protects the
    // arrays, since other messages in the channel might carry any text.
    if (parse_u64_after(p, n, "\"content\":\"soak ", &k) && k > 0 && k < MAX_MSGS) {
      // Stops at the largest 16-bit value, so a count cannot wrap round to 0 and look like a
      // message that reached nobody.
      if (msg_recv[k] < UINT16_MAX) ++msg_recv[k];
      int r = atomic_load(&nrestarts);
      uint64_t sent = atomic_load(&msg_sent_ns[k]);
      // An event of a message sent before the restart may still arrive after it, so only one sent
      // after up_ns marks the recovery. The main thread alone writes first_event_ns, so the test
      // and the store need no exchange.
      if (r > 0 && sent > restarts[r - 1].up_ns && atomic_load(&restarts[r - 1].first_event_ns) == 0)
        atomic_store(&restarts[r - 1].first_event_ns, mono_ns());
    }
  }
}

// Parses complete frames; returns bytes used, -1 on a framing error, -2 on Close.
static long parse_frames(conn_t* c, const char* buf, size_t len) {
  size_t off = 0;
  while (len - off >= 2) {
    const unsigned char* p = (const unsigned char*)buf + off;
    int opcode = p[0] & 0x0f;
    uint64_t plen = p[1] & 0x7f;
    size_t hdr = 2;
    if (p[1] & 0x80) return -1;  // a server never masks
    // Lengths of 126 and more follow in 2 or 8 extra bytes, high byte first. For a second byte of
    // 126 followed by 1 and 44 the payload is 1 x 256 + 44 = 300 bytes, and the whole frame takes
    // 304.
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
    // The limit is 128 KiB, half of rbuf. An unfinished frame therefore leaves room behind it for
    // the next read; with a full buffer read would be asked for 0 bytes, return 0 and look like a
    // closed connection.
    if (plen > sizeof rbuf / 2) return -1;
    if (len - off < hdr + plen) break;
    const char* payload = buf + off + hdr;
    // Text goes to on_text, a Close ends the parsing, and a protocol ping gets a pong (opcode 10)
    // with the same payload. Frames of other types are stepped over. Frames standing before a
    // Close have been handled by the time -2 is returned.
    if (opcode == 1) on_text(c, payload, (size_t)plen);
    else if (opcode == 8) return -2;
    else if (opcode == 9) send_masked(c->fd, 10, payload, (size_t)plen);
    off += hdr + (size_t)plen;
  }
  return (long)off;
}

static void staller_lost(conn_t* c);
static void churn_readable(conn_t* c);

static void ws_readable(conn_t* c) {
  // At most four reads per event, so that one busy connection cannot hold up the others;
  // level-triggered epoll reports what is left. The kept bytes are copied to the front of rbuf
  // first, so a frame split between two reads is whole again when parsed.
  for (int round = 0; round < 4 && c->fd >= 0; ++round) {
    size_t have = c->carry_len;
    if (have) memcpy(rbuf, c->carry, have);
    ssize_t n = read(c->fd, rbuf + have, sizeof rbuf - have);
    // The carry has only been copied, not used up, so returning here loses nothing.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      if (c->kind == K_STABLE) {
        count(c->state == S_HANDSHAKE ? C_WS_HANDSHAKE_FAIL : C_WS_STABLE_CLOSED);
        note("stable connection %ld (user %" PRIu64 ") closed by the server", (long)(c - conns), c->user);
        conn_close(c);
      } else {
        if (c->state == S_HANDSHAKE) count(C_WS_HANDSHAKE_FAIL);
        staller_lost(c);
      }
      return;
    }
    size_t len = have + (size_t)n, off = 0;
    if (c->state == S_HANDSHAKE) {
      const char* end = find_bytes(rbuf, len, "\r\n\r\n");
      if (!end) {
        keep_carry(c, rbuf, len);
        continue;
      }
      // An answer other than 101 ends the attempt. A stable connection is not tried again and so
      // misses the goal of staying up, while a staller comes back after a second.
      if (len < 12 || memcmp(rbuf, "HTTP/1.1 101", 12) != 0) {
        count(C_WS_HANDSHAKE_FAIL);
        if (counters[C_WS_HANDSHAKE_FAIL].n <= 3) note("handshake refused: %.*s", (int)(end - rbuf), rbuf);
        if (c->kind == K_STABLE) conn_close(c);
        else staller_lost(c);
        return;
      }
      c->state = S_OPEN;
      // The server's first frames can arrive in the same read as the 101, so parsing goes on right
      // behind the empty line.
      off = (size_t)(end - rbuf) + 4;
    }
    long used = parse_frames(c, rbuf + off, len - off);
    if (used < 0) {
      if (c->kind == K_STABLE) {
        count(used == -2 ? C_WS_STABLE_CLOSED : C_WS_STABLE_PROTO);
        conn_close(c);
      } else {
        staller_lost(c);
      }
      return;
    }
    keep_carry(c, rbuf + off + (size_t)used, len - off - (size_t)used);
    // A read that did not fill the buffer has most likely drained the socket; stopping here saves
    // a further call that would return EAGAIN.
    if ((size_t)n < sizeof rbuf - have) return;
  }
}

// Stallers: read for 5-20 s, then stop reading until the server drops them,
// then reconnect with resume_from after a second.
static uint64_t rnd_state = 88172645463325252ull;
// A xorshift generator with a fixed seed, so runs draw the same series of numbers. The state must
// not be 0, or it would stay 0. It has no lock and is called from the main thread alone.
static uint64_t rnd(void) {
  rnd_state ^= rnd_state << 13;
  rnd_state ^= rnd_state >> 7;
  rnd_state ^= rnd_state << 17;
  return rnd_state;
}

// Starts one round of a staller: connect, resuming after last_seq if there is one, and set the
// time at which reading stops. If the connection fails, the slot waits a second and stallers_tick
// calls this again.
static void staller_start(conn_t* c) {
  long resume = c->last_seq > 0 ? (long)c->last_seq : -1;
  c->resumed = resume >= 0;
  c->resume_from = (uint64_t)(resume >= 0 ? resume : 0);
  if (ws_open(c, c->user, resume) != 0) {
    count(C_WS_HANDSHAKE_FAIL);
    c->state = S_WAITING;
    c->until_ns = mono_ns() + 1000000000ull;
    return;
  }
  // rnd() % 16 is 0 to 15, which gives 5 to 20 s; the spread keeps the stallers from going silent
  // all at the same moment.
  c->until_ns = mono_ns() + (5 + rnd() % 16) * 1000000000ull;
}

static double stall_max_s, stall_sum_s;

// Ends the current connection and plans the next one a second later. The length of the stall is
// recorded when the slot leaves S_STALLING; a loss in another state just leads to the reconnect.
static void staller_lost(conn_t* c) {
  if (c->state == S_STALLING) {
    count(C_STALL_DROPPED);
    double s = (double)(mono_ns() - c->stall_since) / 1e9;
    stall_sum_s += s;
    if (s > stall_max_s) stall_max_s = s;
  }
  if (c->fd >= 0) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    c->fd = -1;
  }
  c->carry_len = 0;
  c->state = S_WAITING;
  c->until_ns = mono_ns() + 1000000000ull;
}

static void stallers_tick(uint64_t now) {
  for (long i = nstable; i < churn_first; ++i) {
    conn_t* c = &conns[i];
    // No reconnects once stop_posting is set, so waiting stallers stay closed through the
    // wind-down.
    if (c->state == S_WAITING && now >= c->until_ns && !atomic_load(&stop_posting)) {
      staller_start(c);
    } else if (c->state == S_OPEN && now >= c->until_ns) {
      // Stop reading: watch only for the server hanging up.
      c->state = S_STALLING;
      c->stall_since = now;
      c->until_ns = now + 90000000000ull;
      // Without EPOLLIN the incoming data stays in the socket until the server can send no more.
      // Leaving it on would make each epoll_wait return at once for data that is not going to be
      // read. EPOLLHUP and EPOLLERR are reported without being asked for.
      watch(c, EPOLLRDHUP, 0);
    } else if (c->state == S_STALLING && now >= c->until_ns) {
      count(C_STALL_NOT_DROPPED);
      staller_lost(c);
    }
  }
}

// ----- vanishing clients ---------------------------------------------------------------

static long churn_seq;

static void churn_finish(conn_t* c, int outcome) {
  count(outcome);
  if (outcome == C_CHURN_OK) ++churn_done[c->churn];
  conn_close(c);
}

// Sends one client of the next kind. Kinds that need no answer are written, closed and counted
// right here and do not hold their slot. The others are registered and cut later by churn_readable
// or churn_tick. The slot stays S_FREE until the end, so the early returns need no clean-up.
static void churn_start(void) {
  conn_t* c = NULL;
  for (long i = churn_first; i < nconns; ++i)
    if (conns[i].state == S_FREE) {
      c = &conns[i];
      break;
    }
  if (!c) return;  // all slots busy: skip this one
  int kind = (int)(churn_seq++ % CH_KINDS);
  c->kind = K_CHURN;
  c->churn = kind;
  c->carry_len = 0;
  int fd = connect_unix(opt.ui_path, 2, 2);
  if (fd < 0) {
    count(C_CHURN_CONNECT);
    return;
  }
  char req[1024];
  int n = 0, wait_answer = 1;
  switch (kind) {
    case CH_HEAD_CUT:
      n = snprintf(req, sizeof req, "GET /static/css/chat.css HTTP/1.1\r\nHost: local");
      // The head lacks its empty line, so the server cannot have answered; the client closes as
      // soon as the bytes are written.
      wait_answer = 0;
      break;
    case CH_RPC_BODY_CUT:
      n = snprintf(req, sizeof req,
                   "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                   "Content-Length: 4096\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"message.list\",\"params\":{");
      wait_answer = 0;
      break;
    case CH_RPC_UNREAD: {
      static const char b[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"user.list\",\"params\":{}}";
      n = snprintf(req, sizeof req,
                   "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                   "Content-Length: %zu\r\n\r\n%s",
                   sizeof b - 1, b);
      wait_answer = 0;
      break;
    }
    case CH_ATTACH_CUT:
      n = snprintf(req, sizeof req, "GET /api/attachment/%ld HTTP/1.1\r\nHost: localhost\r\n\r\n", opt.attachment_id);
      break;
    case CH_STATIC_CUT:
      n = snprintf(req, sizeof req, "GET /static/js/mermaid.min.js HTTP/1.1\r\nHost: localhost\r\n\r\n");
      break;
    case CH_H2_CUT: {
      static const char path[] = "/static/js/mermaid.min.js";
      static const char auth[] = "localhost";
      unsigned char* q = (unsigned char*)req;
      // Speaks HTTP/2 from the first byte, without an upgrade: the 24-byte client preface, an
      // empty SETTINGS frame (length 0, type 4, stream 0), then a single HEADERS frame.
      memcpy(q, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
      q += 24;
      const unsigned char settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
      memcpy(q, settings, 9);
      q += 9;
      unsigned char block[128];
      size_t bl = 0;
      block[bl++] = 0x82;  // :method GET
      block[bl++] = 0x86;  // :scheme http
      block[bl++] = 0x04;  // :path, literal value
      // The length fits in one byte because it is below 127 (the path has 25 characters), and the
      // clear top bit says the text is not Huffman-coded. A longer path would need the multi-byte
      // form.
      block[bl++] = (unsigned char)(sizeof path - 1);
      memcpy(block + bl, path, sizeof path - 1);
      bl += sizeof path - 1;
      block[bl++] = 0x01;  // :authority, literal value
      block[bl++] = (unsigned char)(sizeof auth - 1);
      memcpy(block + bl, auth, sizeof auth - 1);
      bl += sizeof auth - 1;
      // The block is 2 + 2 + 25 + 2 + 9 = 40 bytes, so the low byte of the 24-bit length is
      // enough. A block of 256 bytes or more would need the other two bytes as well.
      const unsigned char head[9] = {0, 0, (unsigned char)bl, 1, 0x05, 0, 0, 0, 1};  // HEADERS, END_STREAM|END_HEADERS
      memcpy(q, head, 9);
      q += 9;
      memcpy(q, block, bl);
      q += bl;
      n = (int)((char*)q - req);
      break;
    }
    case CH_WS_FRAME_CUT:
      n = snprintf(req, sizeof req, "GET /ws/user/%ld HTTP/1.1\r\n%s", opt.first_user + (long)(rnd() % opt.users),
                   WS_KEY_HEAD);
      break;
    case CH_WS_VANISH:
      // These ids run from 1000000000 to 1000099999, far above those of the load's own users, so
      // such a connection does not touch a session that the stable connections use.
      n = snprintf(req, sizeof req, "GET /ws/user/%ld HTTP/1.1\r\n%s", 1000000000L + (long)(rnd() % 100000),
                   WS_KEY_HEAD);
      break;
    case CH_WS_HEAD_CUT:
      n = snprintf(req, sizeof req, "GET /ws/user/%ld HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n",
                   opt.first_user);
      wait_answer = 0;
      break;
  }
  if (write_all(fd, req, (size_t)n) != 0) {
    close(fd);
    count(C_CHURN_NO_ANSWER);
    return;
  }
  if (!wait_answer) {
    close(fd);
    count(C_CHURN_OK);
    ++churn_done[kind];
    return;
  }
  set_nonblock(fd);
  c->fd = fd;
  c->state = S_HANDSHAKE;
  // After 10 s churn_tick gives up on the client and frees the slot, so a server that does not
  // answer cannot use up the slots for good.
  c->until_ns = mono_ns() + 10000000000ull;
  if (watch(c, EPOLLIN | EPOLLRDHUP, 1) != 0) die("epoll_ctl: %s", strerror(errno));
}

// One read decides the outcome: the first bytes are enough to see that the server has begun to
// answer, and closing at that moment, with the rest unread, is the point of these clients.
static void churn_readable(conn_t* c) {
  char buf[4096];
  ssize_t n = read(c->fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    churn_finish(c, C_CHURN_NO_ANSWER);
    return;
  }
  switch (c->churn) {
    case CH_WS_FRAME_CUT:
    case CH_WS_VANISH:
      if (n < 12 || memcmp(buf, "HTTP/1.1 101", 12) != 0) {
        churn_finish(c, C_CHURN_BAD_ANSWER);
        return;
      }
      // 0x81 is a final text frame, 0x80 | 20 the mask bit with length 20, then come 4 mask bytes
      // and 3 of the 20 payload bytes. The server is left waiting for the other 17 when the
      // connection closes.
      if (c->churn == CH_WS_FRAME_CUT) {
        // A 20-byte masked text frame of which only the head and 3 bytes arrive.
        const unsigned char part[9] = {0x81, 0x80 | 20, 1, 2, 3, 4, 'x', 'y', 'z'};
        (void)write_all(c->fd, part, sizeof part);
      }
      churn_finish(c, C_CHURN_OK);
      return;
    case CH_H2_CUT:
      // Nine bytes are one HTTP/2 frame header; its content is not examined.
      churn_finish(c, n >= 9 ? C_CHURN_OK : C_CHURN_BAD_ANSWER);
      return;
    default:
      // The head of an answer (502 while the backend restarts is fine too).
      churn_finish(c, n >= 12 && memcmp(buf, "HTTP/1.1 ", 9) == 0 ? C_CHURN_OK : C_CHURN_BAD_ANSWER);
      return;
  }
}

static void churn_tick(uint64_t now) {
  for (long i = churn_first; i < nconns; ++i)
    if (conns[i].state != S_FREE && now > conns[i].until_ns) churn_finish(&conns[i], C_CHURN_TIMEOUT);
}

static void poll_once(int timeout_ms) {
  struct epoll_event evs[512];
  int n = epoll_wait(epfd, evs, 512, timeout_ms);
  for (int i = 0; i < n; ++i) {
    conn_t* c = &conns[evs[i].data.u32];
    if (c->fd < 0) continue;
    if (c->kind == K_CHURN) {
      churn_readable(c);
    } else if (c->state == S_STALLING) {
      // A stalling slot must not reach ws_readable, because reading would empty the socket and end
      // the stall.
      if (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) staller_lost(c);
    } else {
      ws_readable(c);
    }
  }
}

// ----- the server's figures -----------------------------------------------------------------

static long health_active(void) {
  static const char req[] = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  answer_t a = http_exchange(req, sizeof req - 1, 3);
  uint64_t v;
  long r = -1;
  if (a.status == 200 && parse_u64_after(a.data, a.len, "\"active_ws_connections\":", &v)) r = (long)v;
  answer_free(&a);
  if (r < 0) count(C_HEALTH_FAIL);
  return r;
}

typedef struct {
  double t;
  long rss_kb, fds, active_ws, our_ws, load_rss_kb;
} sample_t;

static FILE* csv;

// h2load's connections still open when the WebSockets are closed.
#define AFTER_CLOSE_FD_MARGIN 16

static long our_open_ws(void) {
  long n = 0;
  // A stalling connection is still open on the server's side and has to be counted if the figure
  // is to match active_ws. Vanishing clients lie beyond churn_first and are left out.
  for (long i = 0; i < churn_first; ++i) n += conns[i].state == S_OPEN || conns[i].state == S_STALLING;
  return n;
}

static sample_t take_sample(void) {
  sample_t s;
  s.t = now_s();
  s.rss_kb = proc_status_kb(opt.ui_pid, "VmRSS");
  // Counted before the /health request, so the connection made for that request is not in the
  // figure.
  s.fds = proc_fd_count(opt.ui_pid);
  s.active_ws = health_active();
  s.our_ws = our_open_ws();
  s.load_rss_kb = proc_status_kb((int)getpid(), "VmRSS");
  if (csv) {
    fprintf(csv, "%.1f,%ld,%ld,%ld,%ld,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%d\n", s.t, s.rss_kb, s.fds, s.active_ws,
            s.our_ws, st.stable_events, st.stable_gaps, st.stable_dups, atomic_load(&nrestarts));
    // Flushed row by row, so the file can be followed during the run and keeps its rows if the run
    // is broken off.
    fflush(csv);
  }
  return s;
}

static long stable_open(void) {
  long n = 0;
  for (long i = 0; i < nstable; ++i) n += conns[i].state == S_OPEN;
  return n;
}

static void print_counters(int only_nonzero) {
  for (int i = 0; i < C_COUNT; ++i) {
    long n = atomic_load(&counters[i].n);
    if (only_nonzero && n == 0) continue;
    printf("    %-62s %8ld%s\n", counters[i].name, n, counters[i].expected || n == 0 ? "" : "   <-- error");
  }
}

static void report(const char* label, const sample_t* s) {
  printf("\n== %s (t = %.0f s) ==\n", label, s->t);
  printf("  server RSS %.1f MiB (%ld kB), open descriptors %ld\n", s->rss_kb / 1024.0, s->rss_kb, s->fds);
  printf("  /health active_ws_connections %ld (this tool holds %ld open: %ld stable of %ld, the rest stallers)\n",
         s->active_ws, s->our_ws, stable_open(), nstable);
  printf("  stable connections: %" PRIu64 " events, seq gaps %" PRIu64 " (on %" PRIu64 " connections), repeats %" PRIu64
         "\n",
         st.stable_events, st.stable_gaps, st.stable_gap_conns, st.stable_dups);
  printf("  messages posted %ld, backend restarts %d, application pings answered %" PRIu64 "\n",
         atomic_load(&msgs_posted), atomic_load(&nrestarts), st.app_pings);
  printf("  outcomes by kind (non-zero):\n");
  print_counters(1);
  fflush(stdout);
}

// ----- main ------------------------------------------------------------------------------------

int main(int argc, char** argv) {
  parse_options(argc, argv);
  // A write to a socket the server has closed then fails with EPIPE and is handled as an outcome;
  // by default the signal would end the tool.
  signal(SIGPIPE, SIG_IGN);
  // Line buffering makes the notes appear as they happen even when the output goes to a file or a
  // pipe.
  setvbuf(stdout, NULL, _IOLBF, 0);
  t0_ns = mono_ns();
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  nstable = opt.users * opt.conns_per_user;
  churn_slots = 64;
  churn_first = nstable + opt.stallers;
  nconns = churn_first + churn_slots;
  getrlimit(RLIMIT_NOFILE, &rl);
  // The 64 spare descriptors cover what lies outside the slots: the worker threads' connections,
  // the epoll descriptor, the CSV file and the standard streams.
  if ((long)rl.rlim_cur < nconns + 64) die("open-file limit %ld is below the %ld needed", (long)rl.rlim_cur, nconns + 64);
  if (opt.csv_path) {
    csv = fopen(opt.csv_path, "w");
    if (csv) fprintf(csv, "t_s,rss_kb,fds,active_ws,our_ws,stable_events,seq_gaps,seq_repeats,restarts\n");
  }
  conns = calloc((size_t)nconns, sizeof *conns);
  if (!conns) die("out of memory");
  // calloc leaves 0 here, which is a valid descriptor; -1 is what the rest of the code takes as
  // "no connection".
  for (long i = 0; i < nconns; ++i) conns[i].fd = -1;
  epfd = epoll_create1(EPOLL_CLOEXEC);

  // The backend: started here so that every restart is ours.
  int pid = spawn_backend();
  if (pid < 0 || wait_backend_listening(pid, 20) != 0) die("the backend did not start (see its log)");
  atomic_store(&backend_pid, pid);
  sleep_ns(2500000000ull);  // the server's subscriber reconnects with a back-off of up to 2 s

  // The baseline for the check at the end: after everything is closed, the descriptor count is
  // compared with this sample, so it has to be taken before the first WebSocket opens.
  sample_t idle = take_sample();
  printf("idle server before the load: RSS %.1f MiB, %ld descriptors, active_ws_connections %ld\n",
         idle.rss_kb / 1024.0, idle.fds, idle.active_ws);

  // Stable connections, then the stallers (extra connections of the first users).
  for (long i = 0; i < nstable; ++i) {
    conn_t* c = &conns[i];
    c->kind = K_STABLE;
    // The division gives each user conns_per_user neighbouring slots: with 2, slots 0 and 1 belong
    // to the first user, 2 and 3 to the next.
    if (ws_open(c, (uint64_t)(opt.first_user + i / opt.conns_per_user), -1) != 0) {
      count(C_WS_HANDSHAKE_FAIL);
      c->state = S_FREE;
    }
    // After each 64 connections the loop handles what has arrived, without waiting, so that early
    // connections get their pings answered while later ones are still being opened.
    if ((i & 63) == 63) poll_once(0);
  }
  for (long i = nstable; i < churn_first; ++i) {
    conn_t* c = &conns[i];
    c->kind = K_STALLER;
    c->user = (uint64_t)(opt.first_user + (i - nstable) % opt.users);
    staller_start(c);
  }
  // Waits up to 30 s for the stable handshakes alone. A handshake still open after that does not
  // stop the run; it shows up in the goals.
  uint64_t deadline = mono_ns() + 30000000000ull;
  while (mono_ns() < deadline) {
    poll_once(20);
    long pending = 0;
    for (long i = 0; i < nstable; ++i) pending += conns[i].state == S_HANDSHAKE;
    if (pending == 0) break;
  }
  note("%ld of %ld stable WebSockets open, %ld stallers", stable_open(), nstable, opt.stallers);

  // Counted from the start of the process, so idle sampling and connecting use up part of the
  // duration.
  end_ns = t0_ns + (uint64_t)opt.duration_s * 1000000000ull;
  pthread_t th_post, th_read, th_restart;
  if (pthread_create(&th_post, NULL, poster, NULL) != 0 || pthread_create(&th_read, NULL, reader, NULL) != 0 ||
      pthread_create(&th_restart, NULL, restarter, NULL) != 0)
    die("pthread_create failed");

  const uint64_t warm_ns = t0_ns + (uint64_t)opt.warmup_s * 1000000000ull;
  // Halfway between the end of the warm-up and the end of the run: with the defaults 280 + (1200 -
  // 280) / 2 = 740 s.
  const uint64_t mid_ns = warm_ns + (end_ns - warm_ns) / 2;
  const uint64_t churn_period = opt.churn_rate > 0 ? (uint64_t)(1e9 / opt.churn_rate) : 0;
  uint64_t next_churn = mono_ns(), next_sample = mono_ns();
  sample_t s_start = {0}, s_mid = {0}, s_end = {0}, s_max = {0};
  int have_start = 0, have_mid = 0, crashed = 0;
  while (1) {
    poll_once(20);
    uint64_t now = mono_ns();
    stallers_tick(now);
    churn_tick(now);
    // A loop, because one pass can take longer than a period when a connect or a /health request
    // blocks; at 10 per second, 0.3 s of delay is made up with three clients.
    while (churn_period && now >= next_churn) {
      churn_start();
      next_churn += churn_period;
    }
    if (now >= next_sample) {
      next_sample += (uint64_t)opt.sample_s * 1000000000ull;
      sample_t s = take_sample();
      if (!proc_alive(opt.ui_pid)) {
        crashed = 1;
        note("the server (pid %d) is gone", opt.ui_pid);
        s_end = s;
        break;
      }
      // The maxima cover samples after the warm-up, when growth is no longer expected. The start
      // sample sets them first.
      if (have_start) {
        if (s.rss_kb > s_max.rss_kb) s_max.rss_kb = s.rss_kb;
        if (s.fds > s_max.fds) s_max.fds = s.fds;
      }
      if (!have_start && now >= warm_ns) {
        s_start = s_max = s;
        have_start = 1;
        report("start: end of warm-up", &s);
      } else if (have_start && !have_mid && now >= mid_ns) {
        s_mid = s;
        have_mid = 1;
        report("middle", &s);
      }
    }
    if (now >= end_ns) {
      s_end = take_sample();
      report("end: load still running", &s_end);
      break;
    }
  }

  // Wind down: stop posting, let the last events arrive, then tally.
  atomic_store(&stop_posting, 1);
  pthread_join(th_post, NULL);
  pthread_join(th_read, NULL);
  // Three more seconds of reading, so that events of the last messages still reach the tally;
  // without them those messages would look partly delivered.
  uint64_t quiet_until = mono_ns() + 3000000000ull;
  while (!crashed && mono_ns() < quiet_until) poll_once(20);
  atomic_store(&stop_all, 1);
  pthread_join(th_restart, NULL);

  // Taken before the connections are closed below, since conn_close would bring it to 0. The tally
  // measures each message against this number.
  long stayed = stable_open();
  long posted = atomic_load(&msgs_posted), ok = 0, all = 0, none = 0, partial = 0, unacked_delivered = 0;
  for (long k = 1; k <= posted && k < MAX_MSGS; ++k) {
    if (!msg_ok[k]) {
      // The call failed for the poster but the event went out. Such a message is reported apart
      // and takes no part in the all-or-none goal.
      if (msg_recv[k]) ++unacked_delivered;
      continue;
    }
    ++ok;
    // "At least", because msg_recv also holds receipts on connections that closed later: a message
    // seen on 200 connections of which 199 stayed has reached them all.
    if (msg_recv[k] >= stayed) ++all;
    else if (msg_recv[k] == 0) ++none;
    else {
      ++partial;
      if (partial <= 5) note("message %ld reached %u of %ld stable connections", k, msg_recv[k], stayed);
    }
  }

  // Restarts: time from stopping the backend to the first event of a message
  // posted after it came back.
  int nr = atomic_load(&nrestarts), unrecovered = 0;
  double worst_event = 0, worst_post = 0;
  for (int r = 0; r < nr; ++r) {
    uint64_t fe = atomic_load(&restarts[r].first_event_ns), fp = atomic_load(&restarts[r].first_post_ok_ns);
    if (!fe) {
      ++unrecovered;
      continue;
    }
    double e = (double)(fe - restarts[r].down_ns) / 1e9;
    // A restart without a successful message.send gives -1, which leaves the worst time as it is;
    // the summary shows such a restart only through the event times.
    double p = fp ? (double)(fp - restarts[r].down_ns) / 1e9 : -1;
    if (e > worst_event) worst_event = e;
    if (p > worst_post) worst_post = p;
  }
  int spawn_failures = atomic_load(&backend_spawn_failures);

  // Everything closed: the server should drop back to no connections.
  for (long i = 0; i < nconns; ++i)
    if (conns[i].fd >= 0) conn_close(&conns[i]);
  uint64_t closed_ns = mono_ns();
  double after_settle_s = -1;
  long after_active = -1;
  sample_t s_after = {0};
  if (!crashed) {
    // This limit is for the count of connections to reach 0. The descriptors get a further 15 s
    // after it, so the whole check ends after about 30 s at the latest.
    uint64_t until = mono_ns() + 15000000000ull;
    do {
      sleep_ns(500000000ull);
      after_active = health_active();
    } while (after_active != 0 && mono_ns() < until);
    // Each user's last connection reports the user offline to the backend
    // before its task ends; descriptors come back once those calls are done.
    do {
      s_after = take_sample();
      // A server that has gone gives -1 descriptors and ends the loop too; the proc_alive call
      // below then marks the run as crashed.
      if (s_after.fds <= idle.fds + AFTER_CLOSE_FD_MARGIN) break;
      sleep_ns(500000000ull);
    } while (mono_ns() < until + 15000000000ull);
    after_settle_s = since_start(mono_ns()) - since_start(closed_ns);
    crashed = !proc_alive(opt.ui_pid);
  }
  stop_backend(atomic_load(&backend_pid));

  printf("\n== summary ==\n");
  printf("  duration %ld s, warm-up %ld s, %ld stable WebSockets (%ld users x %ld), %ld stallers, %.1f messages/s,\n"
         "  %.1f read calls/s, %.1f vanishing clients/s, backend restarted every %ld s\n",
         opt.duration_s, opt.warmup_s, nstable, opt.users, opt.conns_per_user, opt.stallers, opt.msg_rate,
         opt.read_rate, opt.churn_rate, opt.restart_s);
  printf("  %-28s %12s %12s %12s %12s\n", "", "idle", "start", "middle", "end");
  printf("  %-28s %12.1f %12.1f %12.1f %12.1f\n", "server RSS, MiB", idle.rss_kb / 1024.0, s_start.rss_kb / 1024.0,
         s_mid.rss_kb / 1024.0, s_end.rss_kb / 1024.0);
  printf("  %-28s %12ld %12ld %12ld %12ld\n", "server descriptors", idle.fds, s_start.fds, s_mid.fds, s_end.fds);
  printf("  %-28s %12ld %12ld %12ld %12ld\n", "active_ws_connections", idle.active_ws, s_start.active_ws,
         s_mid.active_ws, s_end.active_ws);
  printf("  %-28s %12ld %12ld %12ld %12ld\n", "WebSockets this tool holds", idle.our_ws, s_start.our_ws,
         s_mid.our_ws, s_end.our_ws);
  // Growth in percent of the start sample: from 200000 kB to 208000 kB is +4.0. Without a start
  // sample the result is 0, which is why the goals also ask for have_start.
  double rss_drift = s_start.rss_kb > 0 ? 100.0 * (double)(s_end.rss_kb - s_start.rss_kb) / (double)s_start.rss_kb : 0;
  double fd_drift = s_start.fds > 0 ? 100.0 * (double)(s_end.fds - s_start.fds) / (double)s_start.fds : 0;
  double rss_peak = s_start.rss_kb > 0 ? 100.0 * (double)(s_max.rss_kb - s_start.rss_kb) / (double)s_start.rss_kb : 0;
  double fd_peak = s_start.fds > 0 ? 100.0 * (double)(s_max.fds - s_start.fds) / (double)s_start.fds : 0;
  printf("  after warm-up: RSS end vs start %+.1f %% (highest sample %+.1f %%), descriptors %+.1f %% (highest %+.1f %%)\n",
         rss_drift, rss_peak, fd_drift, fd_peak);
  printf("  after closing everything: active_ws_connections %ld, descriptors %ld (idle %ld) %.1f s after the\n"
         "  close, RSS %.1f MiB\n",
         after_active, s_after.fds, idle.fds, after_settle_s, s_after.rss_kb / 1024.0);
  printf("  stable connections that stayed up: %ld of %ld; %" PRIu64 " events; seq gaps %" PRIu64 ", repeats %" PRIu64
         "\n",
         stayed, nstable, st.stable_events, st.stable_gaps, st.stable_dups);
  printf("  messages posted %ld, answered ok %ld: reached every stable connection %ld, none %ld, only some %ld;\n"
         "  %ld more reached connections although their /rpc call failed (the backend stopped after the commit)\n",
         posted, ok, all, none, partial, unacked_delivered);
  printf("  (\"none\": posted while the server's event subscriber was not connected to a restarting backend; the\n"
         "  server does not make these up, a browser catches up by RPC. Judged: seq on connections that stayed up.)\n");
  printf("  backend restarts %d, recovered %d; worst time from stop to the first event delivered %.1f s, to the\n"
         "  first successful message.send %.1f s\n",
         nr + spawn_failures, nr - unrecovered, worst_event, worst_post);
  long dropped = atomic_load(&counters[C_STALL_DROPPED].n);
  printf("  stallers: dropped by the server %ld times, %.1f s after they stopped reading on average, %.1f s at most\n",
         dropped, dropped ? stall_sum_s / (double)dropped : 0.0, stall_max_s);
  printf("  vanishing clients cut as planned, by kind:");
  for (int i = 0; i < CH_KINDS; ++i) printf("%s %s %ld", i ? "," : "", churn_names[i], churn_done[i]);
  printf("\n  outcomes by kind (all):\n");
  print_counters(0);

  long errors = 0;
  for (int i = 0; i < C_COUNT; ++i)
    if (!counters[i].expected) errors += atomic_load(&counters[i].n);
  printf("\n== goals ==\n");
  int fail = 0;
// Prints one goal and remembers a miss in fail, which later goals cannot clear. The format needs
// at least one argument after it, as the arguments follow a comma in the printf call.
#define GOAL(cond, fmt, ...)                                       \
  do {                                                             \
    int ok_ = (cond);                                              \
    if (!ok_) fail = 1;                                            \
    printf("  [%s] " fmt "\n", ok_ ? " ok " : "FAIL", __VA_ARGS__); \
  } while (0)
  GOAL(!crashed, "server running to the end%s", crashed ? " (it is gone)" : "");
  // With a shorter warm-up the growth of the replay buffers would be taken for a leak, so the line
  // is printed as not judged and fail stays as it was. The default run just meets the condition,
  // 280 against 280.
  if (opt.warmup_s >= buffers_full_s())
    GOAL(have_start && rss_drift <= 5.0, "RSS flat after warm-up: end vs start %+.1f %% (limit 5 %%)", rss_drift);
  else
    printf("  [ -- ] RSS not judged (%+.1f %%): the replay buffers fill only after about %ld s at %.1f messages/s,\n"
           "         this run's warm-up is %ld s (run longer, or raise BENCH_SOAK_MSG_RATE)\n",
           rss_drift, buffers_full_s(), opt.msg_rate, opt.warmup_s);
  // Limited in both directions, unlike RSS, where shrinking is accepted.
  GOAL(have_start && fd_drift <= 5.0 && fd_drift >= -5.0, "descriptors flat after warm-up: %+.1f %% (limit 5 %%)",
       fd_drift);
  GOAL(st.stable_gaps == 0 && st.stable_dups == 0, "no seq gap or repeat on stable connections (%" PRIu64 " gaps, %" PRIu64
       " repeats)", st.stable_gaps, st.stable_dups);
  GOAL(stayed == nstable, "every stable connection stayed up (%ld of %ld)", stayed, nstable);
  GOAL(partial == 0, "every message reached all stable connections or none (%ld partial)", partial);
  // nr must be above 0, so a run without a single restart misses this goal. With the default
  // interval the first restart comes at 120 s and must lie at least 20 s before the end, so the
  // run has to last about 140 s or more.
  GOAL(unrecovered == 0 && spawn_failures == 0 && nr > 0, "every backend restart recovered from (%d of %d)",
       nr - unrecovered, nr + spawn_failures);
  GOAL(after_active == 0, "no WebSocket counted after all closed (active_ws_connections %ld)", after_active);
  GOAL(!crashed && s_after.fds <= idle.fds + AFTER_CLOSE_FD_MARGIN,
       "descriptors back to idle after closing everything (%ld, idle %ld, margin %d for h2load)", s_after.fds,
       idle.fds, AFTER_CLOSE_FD_MARGIN);
  GOAL(errors == 0, "no unexpected error outcome (%ld)", errors);
  fflush(stdout);
  return fail ? 1 : 0;
}
