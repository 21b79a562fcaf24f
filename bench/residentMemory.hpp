// The process's resident memory as the kernel counts it (/proc/self/status):
// the current and the peak resident size, and a reset of the peak, so that
// the peak of one stretch of work can be read. Freed heap memory that the
// allocator keeps would hide new allocations that reuse it, so a measurement
// first hands the free heap back.
#pragma once

namespace kvbench {

long residentKiB();
long peakResidentKiB();
// Sets the peak to the current resident size; false where the kernel refuses.
bool resetPeakResident();
// Returns the allocator's free memory to the system.
void releaseFreeHeap();

}  // namespace kvbench
