#include "HeapReuse.h"

#include <malloc.h>

namespace remotesql {

void reuseFreedHeap()
{
    // Setting either turns off the allocator's own sliding of both; a failure leaves its
    // defaults, which are correct, only slower.
    ::mallopt(M_MMAP_THRESHOLD, HeapMappedBytes);
    ::mallopt(M_TRIM_THRESHOLD, HeapKeptBytes);
}

} // namespace remotesql
