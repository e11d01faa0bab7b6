// The backend's Redis appender as a stand-in for bench/fanout.sh's redis
// target: reads the load tool's length-prefixed envelopes from events.sock
// (as a subscriber) and appends each to a Redis stream with
// XADD <stream> MAXLEN ~ <n> * envelope <body>, in order, pipelined; the
// answers are read (and dropped) by a second thread. Stops when events.sock
// ends.
//
//   gcc -O2 -pthread -o redis_relay bench/redis_relay.c
//   redis_relay EVENTS-SOCK REDIS-SOCK STREAM MAXLEN

#define _GNU_SOURCE
#include <pthread.h>

#include "load_util.h"

static int redis_fd;

static void* drain(void* arg) {
  (void)arg;
  char buf[65536];
  while (read(redis_fd, buf, sizeof buf) > 0) {
  }
  return NULL;
}

static int read_exact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: redis_relay EVENTS-SOCK REDIS-SOCK STREAM MAXLEN\n");
    return 2;
  }
  int events = -1;
  for (int i = 0; i < 500 && events < 0; ++i) {
    events = connect_unix(argv[1], 5, 0);
    if (events < 0) usleep(10000);
  }
  redis_fd = connect_unix(argv[2], 5, 0);
  if (events < 0 || redis_fd < 0) {
    perror("redis_relay: connect");
    return 1;
  }
  pthread_t th;
  pthread_create(&th, NULL, drain, NULL);
  const char* stream = argv[3];
  const char* maxlen = argv[4];
  size_t cap = 2 << 20;
  char* body = malloc(cap);
  char* cmd = malloc(cap + 256);
  for (;;) {
    unsigned char len4[4];
    if (read_exact(events, (char*)len4, 4) != 0) break;
    size_t len = ((size_t)len4[0] << 24) | ((size_t)len4[1] << 16) | ((size_t)len4[2] << 8) | len4[3];
    if (len > cap || read_exact(events, body, len) != 0) break;
    int n = sprintf(cmd, "*8\r\n$4\r\nXADD\r\n$%zu\r\n%s\r\n$6\r\nMAXLEN\r\n$1\r\n~\r\n$%zu\r\n%s\r\n$1\r\n*\r\n$8\r\nenvelope\r\n$%zu\r\n",
                    strlen(stream), stream, strlen(maxlen), maxlen, len);
    memcpy(cmd + n, body, len);
    memcpy(cmd + n + len, "\r\n", 2);
    if (write_all(redis_fd, cmd, (size_t)n + len + 2) != 0) break;
  }
  return 0;  // the answers still on the way are not waited for
}
