// A message is judged only by what a judge answered in full within the
// message's time: one that never answers is killed when the time is up,
// and one that dies or answers what cannot be read leaves the message
// unjudged, never clean. Judges run confined to reading, writing and
// memory, and outlive the milter's thread that started them.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "linux/mail/judge_child.h"
#include "tests/unit/fake_system.h"

namespace {

using platform::g_platform;
using platform::Handle;
using platform::WorkerTalk;

// How the judge answers, and how it ends once it is ended.
struct Judge {
    const char* what;
    bool judged;
    WorkerTalk talk;     // what a receive meets once `answer` is used up
    std::string answer;  // the bytes it sends back
    platform::WorkerEnd end;
};

const Judge* g_judge;
std::size_t g_answered;
int g_started;
platform::WorkerConfinement g_confinement;
std::chrono::steady_clock::duration g_timeGiven;
bool g_killed;

void FakeJudge(const Judge& judge) {
    g_judge = &judge;
    g_answered = 0;
    g_killed = false;
    g_platform.startConfinedWorker = [](const platform::WorkerConfinement& confinement, void (*)(void*, Handle),
                                        void (*)(void*, Handle, int), void*, Handle* channel) {
        ++g_started;
        g_confinement = confinement;
        *channel = 1000;
        static int worker;
        return reinterpret_cast<platform::Worker*>(&worker);
    };
    g_platform.sendToWorker = [](Handle, const void*, std::size_t, std::chrono::steady_clock::time_point deadline) {
        g_timeGiven = deadline - std::chrono::steady_clock::now();
        return WorkerTalk::Done;
    };
    g_platform.receiveFromWorker = [](Handle, void* bytes, std::size_t size, std::chrono::steady_clock::time_point) {
        if (g_judge->answer.size() - g_answered < size) return g_judge->talk;
        std::memcpy(bytes, g_judge->answer.data() + g_answered, size);
        g_answered += size;
        return WorkerTalk::Done;
    };
    g_platform.endWorker = [](platform::Worker*, bool kill) {
        g_killed = kill;
        return g_judge->end;
    };
    g_platform.close = [](Handle) {};
}

std::string Length(std::uint64_t length) {
    return std::string(reinterpret_cast<const char*>(&length), sizeof length);
}

TEST(JudgeInChild, OnlyAWholeAnswerInTimeJudgesAMessage) {
    SeamGuard seam;
    // Built by appending: GCC 12 warns falsely on "D" + std::string (its bug 105329).
    std::string decodedSeven("D");
    decodedSeven += Length(1);
    decodedSeven += '7';
    const Judge judges[] = {
        // First, so that the judge it leaves in the pool serves the others.
        {"answers in full", true, WorkerTalk::Done, Length(decodedSeven.size()) + decodedSeven, {}},
        {"never answers", false, WorkerTalk::TimeUp, "", {0, SIGKILL}},
        {"dies before answering", false, WorkerTalk::Gone, "", {0, SIGSEGV}},
        {"dies halfway through its answer", false, WorkerTalk::Gone, Length(decodedSeven.size()) + "D", {0, SIGSEGV}},
        {"answers what cannot be read", false, WorkerTalk::Done, Length(5) + "xxxxx", {0, SIGKILL}},
        {"claims an answer too long to take", false, WorkerTalk::Done, Length(1ull << 40), {0, SIGKILL}},
    };
    MailLimits limits;
    limits.seconds = 7;
    bool judgeKept = false;
    for (const Judge& judge : judges) {
        SCOPED_TRACE(judge.what);
        FakeJudge(judge);
        const int started = g_started;
        const ChildJudgement judgement = JudgeInChild("Subject: hello\r\n\r\nhi\r\n", limits);
        EXPECT_GT(g_timeGiven, std::chrono::seconds(6));
        EXPECT_LE(g_timeGiven, std::chrono::seconds(7));
        EXPECT_EQ(g_started, judgeKept ? started : started + 1) << "a judge is kept only after a whole answer";
        judgeKept = judge.judged;
        if (judge.judged) {
            EXPECT_EQ(judgement.outcome, ChildJudgement::Judged);
            EXPECT_EQ(judgement.check.decodedBytes, 7u);
            EXPECT_FALSE(g_killed);
            continue;
        }
        EXPECT_NE(judgement.outcome, ChildJudgement::Judged);
        EXPECT_TRUE(judgement.check.carriers.empty() && judgement.check.decodedBytes == 0);
        EXPECT_TRUE(g_killed) << "a judge that failed once is never trusted again";
        if (judge.talk == WorkerTalk::TimeUp) {
            EXPECT_EQ(judgement.outcome, ChildJudgement::TimedOut);
        } else {
            EXPECT_EQ(judgement.outcome, ChildJudgement::Failed);
            EXPECT_EQ(judgement.whyFailed, std::string("the judging child died of ") + strsignal(judge.end.signal));
        }
    }
    EXPECT_EQ(g_confinement.calls, platform::WorkerConfinement::Calls::ReadWriteAndMemory);
    EXPECT_TRUE(g_confinement.talks);
    EXPECT_FALSE(g_confinement.endsWithCaller);
}

}  // namespace
