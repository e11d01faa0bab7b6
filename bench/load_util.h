// Helpers shared by the load tools (fanout_load.c, soak_load.c): clocks,
// Unix-socket connects and blocking writes, /proc figures, and the few bytes
// of WebSocket and JSON handling a client needs. Header-only (static
// functions), so each tool stays one gcc command.
#pragma once

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static inline uint64_t clock_ns(clockid_t c) {
  struct timespec ts;
  clock_gettime(c, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}
static inline uint64_t mono_ns(void) { return clock_ns(CLOCK_MONOTONIC); }
static inline uint64_t real_ns(void) { return clock_ns(CLOCK_REALTIME); }

static inline int set_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl < 0 ? -1 : fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

static inline int fill_addr(struct sockaddr_un* a, const char* path) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (strlen(path) >= sizeof a->sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(a->sun_path, path);
  return 0;
}

// Blocking connect. A full listen backlog makes it wait up to the send
// timeout, then fail with EAGAIN; a receive timeout (0: none) bounds the
// blocking reads that follow.
static inline int connect_unix(const char* path, int send_timeout_s, int recv_timeout_s) {
  struct sockaddr_un a;
  if (fill_addr(&a, path) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct timeval snd = {send_timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
  if (recv_timeout_s > 0) {
    struct timeval rcv = {recv_timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
  }
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Blocking write of everything (the fd may be non-blocking: then waits with poll).
static inline int write_all(int fd, const void* data, size_t len) {
  const char* p = data;
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n > 0) {
      p += n;
      len -= (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pf = {fd, POLLOUT, 0};
      if (poll(&pf, 1, 5000) <= 0) return -1;
    } else {
      return -1;
    }
  }
  return 0;
}

// A "Key:" line of /proc/PID/status in kB, or -1.
static inline long proc_status_kb(int pid, const char* key) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long v = -1;
  size_t kl = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, kl) == 0 && line[kl] == ':') {
      v = strtol(line + kl + 1, NULL, 10);
      break;
    }
  }
  fclose(f);
  return v;
}

// A client frame (masked, as a browser sends it) with a payload of at most 125 bytes.
static inline void send_masked(int fd, int opcode, const char* payload, size_t len) {
  unsigned char frame[256];
  if (len > 125) return;
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame[0] = (unsigned char)(0x80 | opcode);
  frame[1] = (unsigned char)(0x80 | len);
  memcpy(frame + 2, mask, 4);
  for (size_t i = 0; i < len; ++i) frame[6 + i] = (unsigned char)payload[i] ^ mask[i & 3];
  (void)write_all(fd, frame, 6 + len);
}

static inline const char* find_bytes(const char* hay, size_t n, const char* needle) {
  return memmem(hay, n, needle, strlen(needle));
}

// The decimal number right after `key` (e.g. "\"seq\":") in p[0..n).
static inline int parse_u64_after(const char* p, size_t n, const char* key, uint64_t* out) {
  const char* k = find_bytes(p, n, key);
  if (!k) return 0;
  const char* q = k + strlen(key);
  const char* end = p + n;
  if (q >= end || *q < '0' || *q > '9') return 0;
  uint64_t v = 0;
  while (q < end && *q >= '0' && *q <= '9') v = v * 10 + (uint64_t)(*q++ - '0');
  *out = v;
  return 1;
}
