// --write-test-samples: the two harmless files that are found and removed
// like carriers, for administrators to check a deployment.
#pragma once

// Writes both samples into `folder`; false after saying why on stderr.
bool WriteTestSampleFiles(const char* folder);
