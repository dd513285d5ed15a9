// Preparing the pages of large buffers: huge pages for the aligned interior,
// then one populate call for the whole range. Both are hints; a kernel that
// lacks them leaves the pages to be faulted in on first touch as usual.
#include "pixel_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace veltrano::engine {
namespace {

// Below this the allocator's own reused memory serves better than any hint.
constexpr std::size_t min_prepared_size = std::size_t{1} << 20;
constexpr std::uintptr_t page_size = 4096;
constexpr std::uintptr_t huge_page_size = std::uintptr_t{2} << 20;

#ifndef MADV_POPULATE_WRITE
constexpr int populate_write = 23;
#else
constexpr int populate_write = MADV_POPULATE_WRITE;
#endif

}  // namespace

void prepare_pages(void* data, std::size_t size) {
  if (data == nullptr || size < min_prepared_size) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + size;
  const std::uintptr_t huge_begin = (begin + huge_page_size - 1) & ~(huge_page_size - 1);
  const std::uintptr_t huge_end = end & ~(huge_page_size - 1);
  if (huge_end > huge_begin) {
    ::madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  }
  // Populating a page leaves its contents as they are, also the parts that
  // belong to neighbouring allocations.
  const std::uintptr_t page_begin = begin & ~(page_size - 1);
  const std::uintptr_t page_end = (end + page_size - 1) & ~(page_size - 1);
  ::madvise(reinterpret_cast<void*>(page_begin), page_end - page_begin, populate_write);
}

}  // namespace veltrano::engine
