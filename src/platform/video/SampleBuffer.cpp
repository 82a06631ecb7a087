/*
 * Checks a sample before wrapping it: a present format, a non-empty block, a non-zero stated size
 * and a stated size equal to the block's, each failure with its own error.
 */
#include "platform/video/SampleBuffer.h"

namespace slate {

Result<SampleBuffer, SampleBufferError> SampleBuffer::createReady(
    Bytes block, std::shared_ptr<const FormatDescription> format, std::size_t sampleSize) {
    if (!format) return fail(SampleBufferError::missingFormat);
    if (block.empty() || sampleSize == 0) return fail(SampleBufferError::emptySample);
    if (block.size() != sampleSize) return fail(SampleBufferError::sizeMismatch);
    return SampleBuffer(std::move(block), std::move(format));
}

}  // namespace slate
