#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/restart.h"
#include "fake_system.h"

namespace {

const char kBox[] = "message ERROR: Error while shutting down";

struct RestartCase {
    const char* what;
    bool windows9x;
    bool rightGiven;
    bool accepted;
    std::vector<std::string> events;  // every seam call, in order
};

// After a failure the box is shown, the process ends with the status the
// face chose, and nothing else runs.
TEST_F(FakeSystemTest, RestartStepsAndFailures) {
    const RestartCase cases[] = {
        {"accepted", false, true, true, {"enable restart right", "request restart"}},
        {"right refused", false, false, true, {"enable restart right", kBox, "end process 7"}},
        {"request refused", false, true, false, {"enable restart right", "request restart", kBox, "end process 7"}},
        // The 9x family has no privileges: asking for one would always fail.
        {"9x, accepted", true, false, true, {"request restart"}},
        {"9x, request refused", true, false, false, {"request restart", kBox, "end process 7"}},
    };
    for (const RestartCase& c : cases) {
        fake.events.clear();
        fake.windows9x = c.windows9x;
        fake.restartRightGiven = c.rightGiven;
        fake.restartAccepted = c.accepted;
        try {
            RestartComputer(7);
        } catch (const ProcessEnded&) {
        }
        EXPECT_EQ(fake.events, c.events) << c.what;
    }
}

}  // namespace
