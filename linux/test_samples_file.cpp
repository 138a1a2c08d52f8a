/*
 * Writes each sample in kTestSamples into `folder`, building its bytes in memory at the sample's
 * size, and stops at the first write that fails.
 */
#include "linux/test_samples_file.h"

#include <cstdio>
#include <string>
#include <vector>

#include "engine/test_samples.h"
#include "engine/walk.h"
#include "platform/platform.h"

bool WriteTestSampleFiles(const char* folder) {
    for (const TestSample& sample : kTestSamples) {
        std::string path = folder;
        AppendName(path, sample.fileName);
        std::vector<unsigned char> bytes(sample.size);
        BuildTestSample(sample, bytes.data());
        // A non-null text from writeRegularFile is the failure's reason; samples already written
        // stay in the folder.
        if (const char* error = platform::g_platform.writeRegularFile(path.c_str(), bytes.data(), bytes.size())) {
            std::fprintf(stderr, "fixtarnel: cannot write '%s': %s\n", path.c_str(), error);
            return false;
        }
    }
    return true;
}
