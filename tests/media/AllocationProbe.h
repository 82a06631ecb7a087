#pragma once
// Records the largest single allocation request while armed, to show that
// code refused an input before allocating memory for it.

#include <atomic>
#include <cstddef>

namespace slate::test {

class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t largest() const;
};

}  // namespace slate::test
