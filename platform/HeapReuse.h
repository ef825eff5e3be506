// How this process's heap hands memory back to the system.
#pragma once

namespace remotesql {

// A stream of results allocates and frees blocks of a page's size (up to a megabyte) over and
// over. The allocator's defaults give each such block its own mapping or trim the heap under
// it at every free, so every page costs the kernel a fresh round of page faults (about a sixth
// of a worker's time on a large result). Freed memory up to HeapKeptBytes is kept for the next
// page instead; blocks above HeapMappedBytes still get mappings of their own and go back to the
// system when freed, so an outsized value does not stay resident.
inline constexpr int HeapMappedBytes = 8 * 1024 * 1024;
inline constexpr int HeapKeptBytes = 32 * 1024 * 1024;
void reuseFreedHeap();

} // namespace remotesql
