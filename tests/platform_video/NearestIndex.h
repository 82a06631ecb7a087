#pragma once
// The source sample nearest to the centre of destination sample `index`
// when `to` samples are spread over `from`, worked out plainly.

#include <algorithm>

namespace slate::test {

inline int nearestIndex(int index, int from, int to) {
    return std::min(int((2LL * index + 1) * from / (2LL * to)), from - 1);
}

}  // namespace slate::test
