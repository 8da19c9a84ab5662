// LD_PRELOAD library for profiling: counts heap allocations per thread and per process.
// The cycle probe reads the counts through tervala_bench_alloc_counts() to report allocations per
// control cycle. Used only by `scripts/bench --profile`.
#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace
{
std::atomic<uint64_t> g_process{ 0 };
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_thread = 0;

inline void count()
{
  ++t_thread;
  g_process.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t size)
{
  count();
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size)
{
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* pointer, size_t size)
{
  count();
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size)
{
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
  count();
  void* pointer = __libc_memalign(alignment, size);
  if (!pointer)
    return 12;  // ENOMEM
  *out = pointer;
  return 0;
}

void free(void* pointer)
{
  __libc_free(pointer);
}

void tervala_bench_alloc_counts(uint64_t* this_thread, uint64_t* process)
{
  *this_thread = t_thread;
  *process = g_process.load(std::memory_order_relaxed);
}
}
