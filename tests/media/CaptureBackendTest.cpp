// The capture backends without a camera: the V4L2 backend's answers for
// device nodes that are missing, not cameras or not readable, and the
// synthetic camera's moving, numbered pictures.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/camera/CaptureBackend.h"
#include "support/TempDir.h"

namespace slate::camera {
namespace {

// An empty path, a missing path, a character device that is not a camera and a regular file all
// keep authorization as authorized, yet configure fails with noDevice.
TEST(V4L2CaptureBackend, NodesThatAreNoCameraReportNoDevice) {
    test::TempDir dir;
    std::ofstream(dir / "plain-file") << "not a camera";
    for (const std::string& node : {std::string(), std::string("/nonexistent/video9"),
                                    std::string("/dev/null"), (dir / "plain-file").string()}) {
        SCOPED_TRACE(node);
        auto backend = makeV4L2CaptureBackend(node, node);
        EXPECT_EQ(backend->authorization(), CaptureAuthorization::authorized);
        auto session = backend->configure(CaptureRequest{}, CaptureHandlers{});
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().kind, CaptureError::Kind::noDevice);
    }
}

TEST(V4L2CaptureBackend, ANodeTheUserMayNotOpenReadsAsRefusedPermission) {
    // Mode 0 does not stop root from opening the file, so the check would be meaningless there.
    if (::geteuid() == 0) GTEST_SKIP() << "root may open any node";
    test::TempDir dir;
    const auto node = dir / "video0";
    std::ofstream(node) << "";
    ASSERT_EQ(::chmod(node.c_str(), 0), 0);
    auto backend = makeV4L2CaptureBackend(node.string(), std::string());
    EXPECT_EQ(backend->authorization(), CaptureAuthorization::denied);
    // answer starts true, so the check fails unless requestAccess called back with false before
    // returning.
    bool answer = true;
    backend->requestAccess([&](bool granted) { answer = granted; });
    EXPECT_FALSE(answer);
}

TEST(SyntheticCaptureBackend, PicturesAreBGRAAndMoveFromOneToTheNext) {
    const CaptureImage first = drawSyntheticPicture(1, 640, 480);
    const CaptureImage second = drawSyntheticPicture(2, 640, 480);
    ASSERT_EQ(first.width, 640);
    ASSERT_EQ(first.height, 480);
    // Rows are packed: 640 pixels of 4 bytes each, no padding, and the buffer is width by height
    // by 4 bytes.
    ASSERT_EQ(first.stride, 640u * 4);
    ASSERT_EQ(first.bgra.size(), 640u * 480 * 4);
    EXPECT_EQ(first.bgra[3], 255) << "opaque";
    // The pattern moves and the counter changes.
    std::size_t differing = 0;
    // Compares the first (blue) byte of each pixel; differing counts pixels, and bgra.size() / 8
    // is 153600, so more than half of the 307200 pixels must change.
    for (std::size_t i = 0; i < first.bgra.size(); i += 4) differing += first.bgra[i] != second.bgra[i];
    EXPECT_GT(differing, first.bgra.size() / 8);
}

}  // namespace
}  // namespace slate::camera
