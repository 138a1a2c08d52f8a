#include "linux/mail/judge_child.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

using platform::g_platform;
using platform::Handle;

namespace {

// A result holds each carrier's bytes and a few words each: far less.
constexpr std::uint64_t kMaxResultBytes = 64ull << 20;

// The child's result: tagged records, each a length and its bytes.
enum Tag : char { kCarrierTag = 'C', kUncheckedTag = 'U', kDecodedTag = 'D' };

void PutText(std::string& out, const std::string& text) {
    const std::uint64_t length = text.size();
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    out += text;
}

bool TakeText(const std::string& in, std::size_t& at, std::string& text) {
    std::uint64_t length;
    if (in.size() - at < sizeof length) return false;
    std::memcpy(&length, in.data() + at, sizeof length);
    at += sizeof length;
    if (in.size() - at < length) return false;
    text.assign(in, at, length);
    at += length;
    return true;
}

std::string Serialized(const MessageCheck& check) {
    std::string out;
    for (const AttachmentFinding& carrier : check.carriers) {
        out += kCarrierTag;
        PutText(out, carrier.name);
        PutText(out, carrier.threat);
        PutText(out, carrier.content);
    }
    for (const std::string& what : check.unchecked) {
        out += kUncheckedTag;
        PutText(out, what);
    }
    out += kDecodedTag;
    PutText(out, std::to_string(check.decodedBytes));
    return out;
}

bool Deserialize(const std::string& in, MessageCheck& check) {
    std::size_t at = 0;
    bool complete = false;
    while (at < in.size()) {
        const char tag = in[at++];
        std::string a, b, c;
        if (tag == kCarrierTag && TakeText(in, at, a) && TakeText(in, at, b) && TakeText(in, at, c)) {
            check.carriers.push_back({a, b, c.size(), c});
        } else if (tag == kUncheckedTag && TakeText(in, at, a)) {
            check.unchecked.push_back(a);
        } else if (tag == kDecodedTag && TakeText(in, at, a)) {
            check.decodedBytes = std::stoull(a);
            complete = at == in.size();
        } else {
            return false;
        }
    }
    return complete;
}

bool ReadWhole(Handle channel, void* buffer, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const long got = g_platform.read(channel, static_cast<char*>(buffer) + done, size - done);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// A worker: each request is a length and a message, each answer a length
// and the result; the channel's end (the filter gone) ends it.
void RunWorker(void* context, Handle channel) {
    const MailLimits& limits = *static_cast<const MailLimits*>(context);
    std::string message;
    for (;;) {
        std::uint64_t length;
        if (!ReadWhole(channel, &length, sizeof length)) return;
        message.resize(length);
        if (!ReadWhole(channel, message.data(), length)) return;
        const std::string result = Serialized(CheckMessage(message.data(), message.size(), limits));
        const std::uint64_t resultLength = result.size();
        if (!g_platform.writeFromWorker(channel, &resultLength, sizeof resultLength) ||
            !g_platform.writeFromWorker(channel, result.data(), result.size()))
            return;
    }
}

std::string HowItEnded(const platform::WorkerEnd& end) {
    if (end.signal != 0) return std::string("the judging child died of ") + strsignal(end.signal);
    return "the judging child ended with status " + std::to_string(end.status);
}

struct Worker {
    platform::Worker* process = nullptr;
    Handle channel = platform::kNoHandle;
    int served = 0;
};

// Workers are started as they are needed, one per processor at most, and
// replaced after a number of messages: a fork costs milliseconds, and a
// worker that a message managed to subvert lies about few others.
class WorkerPool {
public:
    // A worker for one message; false with the reason when none can start.
    bool Acquire(const MailLimits& limits, Worker& worker, std::string& whyNot) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_free.wait(lock, [&] { return !m_idle.empty() || m_live < m_most; });
        if (!m_idle.empty()) {
            worker = m_idle.back();
            m_idle.pop_back();
            return true;
        }
        ++m_live;
        lock.unlock();
        // Kept by the pool for whichever thread comes next, so not ended
        // with the thread that started it: the filter's end closes its
        // channel, and that ends it.
        platform::WorkerConfinement confinement;
        confinement.calls = platform::WorkerConfinement::Calls::ReadWriteAndMemory;
        confinement.talks = true;
        worker = {};
        worker.process = g_platform.startConfinedWorker(confinement, RunWorker, nullptr,
                                                        const_cast<MailLimits*>(&limits), &worker.channel);
        if (worker.process == nullptr) {
            whyNot = std::strerror(errno);
            Gone();
            return false;
        }
        return true;
    }

    // Gives the worker back, or ends it: after a failure, or when it has
    // served its share. How it ended, when it had failed, in `ending`.
    void Release(Worker worker, bool healthy, std::string* ending = nullptr) {
        if (healthy && ++worker.served < kMessagesPerWorker) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_idle.push_back(worker);
            m_free.notify_one();
            return;
        }
        g_platform.close(worker.channel);
        const platform::WorkerEnd end = g_platform.endWorker(worker.process, !healthy);
        if (ending != nullptr) *ending = HowItEnded(end);
        Gone();
    }

private:
    static constexpr int kMessagesPerWorker = 64;

    void Gone() {
        std::lock_guard<std::mutex> lock(m_lock);
        --m_live;
        m_free.notify_one();
    }

    std::mutex m_lock;
    std::condition_variable m_free;
    std::vector<Worker> m_idle;
    int m_live = 0;
    const int m_most = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
};

WorkerPool g_pool;

}  // namespace

ChildJudgement JudgeInChild(const std::string& message, const MailLimits& limits) {
    ChildJudgement judgement;
    Worker worker;
    if (!g_pool.Acquire(limits, worker, judgement.whyFailed)) return judgement;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
    std::uint64_t length = message.size();
    std::string result;
    using platform::WorkerTalk;
    WorkerTalk talk = g_platform.sendToWorker(worker.channel, &length, sizeof length, deadline);
    if (talk == WorkerTalk::Done) talk = g_platform.sendToWorker(worker.channel, message.data(), message.size(), deadline);
    if (talk == WorkerTalk::Done) talk = g_platform.receiveFromWorker(worker.channel, &length, sizeof length, deadline);
    if (talk == WorkerTalk::Done && length > kMaxResultBytes) talk = WorkerTalk::Gone;
    if (talk == WorkerTalk::Done) {
        result.resize(length);
        talk = g_platform.receiveFromWorker(worker.channel, result.data(), result.size(), deadline);
    }
    if (talk == WorkerTalk::Done && Deserialize(result, judgement.check)) {
        judgement.outcome = ChildJudgement::Judged;
        g_pool.Release(worker, true);
    } else if (talk == WorkerTalk::TimeUp) {
        judgement.outcome = ChildJudgement::TimedOut;
        g_pool.Release(worker, false);
    } else {
        g_pool.Release(worker, false, &judgement.whyFailed);
    }
    return judgement;
}
