#include <kestrix/kestrix.h>
#include <kestrix/version.h>

#include <gtest/gtest.h>

#include <string>

// The library reports the version it was built with, in the form of the
// header's macros, so that a program can compare the two.
TEST(Version, TheLibraryReportsTheVersionOfItsHeaders) {
    const std::string parts = std::to_string(KESTRIX_VERSION_MAJOR) + '.' + std::to_string(KESTRIX_VERSION_MINOR) +
                              '.' + std::to_string(KESTRIX_VERSION_PATCH);
    EXPECT_EQ(parts, KESTRIX_VERSION_STRING);
    EXPECT_EQ(CKestrix::GetLibraryVersion(), std::string(KESTRIX_VERSION_STRING));
    EXPECT_EQ(CKestrix::GetLibraryVersionNumber(), KESTRIX_VERSION_NUMBER);
}

// One number per version, ordered as the releases are, for minor and patch
// parts up to 255.
TEST(Version, EncodedVersionsGrowWithEveryRelease) {
    struct Case {
        long older;
        long newer;
    } cases[] = {
        {KESTRIX_VERSION_ENCODE(1, 0, 0), KESTRIX_VERSION_ENCODE(1, 0, 1)},
        {KESTRIX_VERSION_ENCODE(1, 0, 255), KESTRIX_VERSION_ENCODE(1, 1, 0)},
        {KESTRIX_VERSION_ENCODE(1, 255, 255), KESTRIX_VERSION_ENCODE(2, 0, 0)},
        {KESTRIX_VERSION_ENCODE(0, 9, 9), KESTRIX_VERSION_NUMBER},
    };
    for (const Case& c : cases) EXPECT_LT(c.older, c.newer);
    EXPECT_EQ(KESTRIX_VERSION_ENCODE(1, 2, 3), 0x010203);
}
