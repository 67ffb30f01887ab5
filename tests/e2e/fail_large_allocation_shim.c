/* Loaded into a real tqh with LD_PRELOAD by the tests: every allocation of
 * at least $TQ_FAIL_ALLOCATIONS_FROM bytes (malloc, calloc, realloc or an
 * aligned one) fails as an exhausted heap fails, with a null pointer and
 * ENOMEM; smaller ones go to the C library's own allocator. So one large
 * message cannot be held while everything else can. Nothing here
 * allocates. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* old, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

/* The smallest size that fails; 0 for none. Read from the environment,
 * which needs no allocation, at the first call. */
static size_t threshold(void) {
  static atomic_long cached = -1;
  long value = atomic_load(&cached);
  if (value >= 0) return (size_t)value;
  value = 0;
  const char* text = getenv("TQ_FAIL_ALLOCATIONS_FROM");
  for (; text && *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  atomic_store(&cached, value);
  return (size_t)value;
}

static int fails(size_t size) {
  const size_t from = threshold();
  if (from == 0 || size < from) return 0;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return fails(size) ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) {
  return count != 0 && fails(count * size) ? NULL : __libc_calloc(count, size);
}
void* realloc(void* old, size_t size) { return fails(size) ? NULL : __libc_realloc(old, size); }
void* memalign(size_t alignment, size_t size) { return fails(size) ? NULL : __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return fails(size) ? NULL : __libc_memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (fails(size)) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
