// Memory taken from the system in whole pages, for buffers whose size in
// resident memory must follow their use: a page takes memory only once it
// is written, and Discard gives pages back at once (memory that is freed
// stays with the allocator, and so with the process, for later use).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

class Pages {
 public:
  Pages() = default;
  ~Pages();
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  // Maps `bytes` (rounded up to whole pages) of zero pages; false when the
  // system refuses.
  bool Map(size_t bytes);
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Gives the pages that lie wholly inside [offset, offset + bytes) back to
  // the system; they read as zero afterwards.
  void Discard(size_t offset, size_t bytes);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace plat
