/*
 * Builds each of the two test samples and checks that it has the size, head and checksum the
 * signature expects. It also checks that the sample's text calls it a harmless test sample, and
 * that it holds no control bytes except carriage return and line feed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/signature.h"
#include "engine/test_samples.h"

// The samples must be caught like carriers, and anyone who opens one must
// read what it is.
TEST(TestSamples, MatchTheSignaturesAndSayWhatTheyAre) {
    const struct {
        std::uint32_t size;
        const char* head;
        std::uint32_t checksum;
    } expected[] = {{12288, "MZ", 0xD3F3CD54}, {1224, "'I", 0x417F7ABE}};
    for (int i = 0; i < 2; ++i) {
        const TestSample& sample = kTestSamples[i];
        SCOPED_TRACE(sample.fileName);
        ASSERT_EQ(sample.size, expected[i].size);
        std::vector<unsigned char> bytes(sample.size);
        BuildTestSample(sample, bytes.data());
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), expected[i].head);
        EXPECT_EQ(ComputeChecksum(bytes.data(), static_cast<std::int32_t>(bytes.size())), expected[i].checksum);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_NE(text.find("harmless"), std::string::npos);
        EXPECT_NE(text.find("FixTarnel test sample"), std::string::npos);
        // Any byte below 0x20 other than CR or LF fails, so each sample opens as plain text.
        for (unsigned char c : bytes) ASSERT_TRUE(c >= 0x20 || c == '\r' || c == '\n') << int(c);
    }
}
