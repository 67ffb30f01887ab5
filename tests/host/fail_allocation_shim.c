/* Loaded into a real tqh with LD_PRELOAD by the tests: the allocation
 * numbered $TQ_FAIL_ALLOCATION_AT (1 for the first malloc, calloc, realloc
 * or aligned allocation the process makes, counted from its start) fails
 * as an exhausted heap fails, with a null pointer and ENOMEM; every other
 * one goes to the C library's own allocator. When it has failed that
 * allocation, the shim appends one line, "failed", to the file
 * $TQ_FAIL_ALLOCATION_REPORT, so that the test knows the failure came.
 * Nothing here allocates. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* old, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static atomic_long calls;

/* The number of the allocation to fail; 0 for none. Read from the
 * environment, which needs no allocation, at the first call. */
static long target(void) {
  static atomic_long cached = -1;
  long value = atomic_load(&cached);
  if (value >= 0) return value;
  value = 0;
  const char* text = getenv("TQ_FAIL_ALLOCATION_AT");
  for (; text && *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  atomic_store(&cached, value);
  return value;
}

static void report(void) {
  const char* path = getenv("TQ_FAIL_ALLOCATION_REPORT");
  if (!path) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, "failed\n", 7);
  close(fd);
}

static int failsNow(void) {
  const long number = atomic_fetch_add(&calls, 1) + 1;
  if (number != target()) return 0;
  report();
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return failsNow() ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return failsNow() ? NULL : __libc_calloc(count, size); }
void* realloc(void* old, size_t size) { return failsNow() ? NULL : __libc_realloc(old, size); }
void* memalign(size_t alignment, size_t size) { return failsNow() ? NULL : __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return failsNow() ? NULL : __libc_memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (failsNow()) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
