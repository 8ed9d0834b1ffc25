// Counts the allocations of a whole program. Linking the object library
// ostrel_allocationcounter replaces the global operator new and delete with
// ones over malloc and free that count every allocation, so a program may only
// link it once and should be a program of its own.
#pragma once

namespace OstrelTest {

// Allocations made by operator new since the program started, on every thread.
long allocationCount();

// Makes the n-th allocation on this thread from now on throw std::bad_alloc
// (0: none fails) and starts this thread's count afresh.
void failAllocationOnThisThread(long n);
// Allocations made on this thread since failAllocationOnThisThread.
long allocationsOnThisThread();

}  // namespace OstrelTest
