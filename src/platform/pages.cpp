/*
 * Maps anonymous page-rounded memory and drops whole pages of it on request, falling back to a
 * 4096-byte page when sysconf fails.
 */
#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace plat {
namespace {

size_t PageBytes() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

}  // namespace

Pages::~Pages() {
  if (data_) ::munmap(data_, size_);
}

bool Pages::Map(size_t bytes) {
  // Mapping again drops the earlier mapping first, so a failed Map leaves no memory.
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  const size_t page = PageBytes();
  // With 4096-byte pages, 5000 bytes map 8192; 0 maps nothing and fails.
  const size_t size = (bytes + page - 1) / page * page;
  if (size == 0) return false;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  return true;
}

void Pages::Discard(size_t offset, size_t bytes) {
  if (!data_ || offset >= size_) return;
  const size_t page = PageBytes();
  // The start rounds up and the end rounds down: offset 100 with 8000 bytes gives 4096 to 4096, so
  // no page is dropped.
  const size_t first = (offset + page - 1) / page * page;
  const size_t end = (offset + bytes > size_ ? size_ : offset + bytes) / page * page;
  if (end > first) ::madvise(data_ + first, end - first, MADV_DONTNEED);
}

}  // namespace plat
