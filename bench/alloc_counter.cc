// A heap allocation counter for the Python benchmarks, loaded with
// LD_PRELOAD: it stands in for malloc and its siblings, counts every call
// that hands out memory (operator new, NumPy's and the interpreter's own
// large blocks all end here; with PYTHONMALLOC=malloc the small Python
// objects too) and passes it on to glibc. The script reads the counts
// through `tavrel_bench_allocations` (the whole process) and
// `tavrel_bench_thread_allocations` (the calling thread alone) with ctypes
// before and after its loops; frees are not counted.
#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<unsigned long long> g_allocations{0};
// Static TLS: reading it never allocates, whatever thread asks first.
__attribute__((tls_model("initial-exec"))) thread_local unsigned long long t_allocations = 0;

void count_one() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) unsigned long long tavrel_bench_allocations() {
  return g_allocations.load(std::memory_order_relaxed);
}

__attribute__((visibility("default"))) unsigned long long tavrel_bench_thread_allocations() { return t_allocations; }

__attribute__((visibility("default"))) void* malloc(std::size_t size) {
  count_one();
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) {
  count_one();
  return __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* pointer, std::size_t size) {
  count_one();
  return __libc_realloc(pointer, size);
}

__attribute__((visibility("default"))) void* memalign(std::size_t alignment, std::size_t size) {
  count_one();
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count_one();
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  // The checks glibc makes: a power of two that is a multiple of a pointer.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  count_one();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr && size != 0) return ENOMEM;
  *out = pointer;
  return 0;
}

}  // extern "C"
