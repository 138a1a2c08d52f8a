#include "linux/scan/parallel_scan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "engine/walk.h"
#include "linux/scan/folder_rules.h"
#include "linux/shared/stop_signal.h"
#include "platform/platform.h"

using platform::g_platform;

namespace {

// Files judged as one task: enough to make a task worth its hand-over,
// few enough that one large folder still spreads over every worker.
constexpr int kFilesPerChunk = 16;
// What a worker may need at once, with room for the folders held open
// for the report and the reports themselves.
constexpr long long kDescriptorsPerWorker = 8;

struct Folder;

// One file that was not clean, kept until its turn to be reported.
struct Finding {
    std::string path;
    ScanVerdict verdict;
    const char* threatName;
    CarrierFacts facts;
    const char* reason;
};

// Consecutive files of one folder, judged by one worker.
struct Chunk {
    Folder* owner = nullptr;
    std::string names;  // each followed by its NUL
    int count = 0;
    std::int64_t judged = 0;        // fewer than count after a stop signal
    std::vector<Finding> findings;  // in listing order
    bool done = false;              // under the scan's lock
};

// An entry of a folder's listing, in listing order: files in chunks, and
// subfolders, which the report walks into where they were listed.
struct Item {
    Folder* folder;
    Chunk* chunk;
};

// One folder of the tree. Until it is opened, it is known only by its
// name within its parent, which stays open for it: a folder is never
// reached again through a path that a swapped link could redirect.
struct Folder {
    Folder* parent = nullptr;
    std::string name;  // within the parent; the target's whole path for the root
    std::string path;  // set once opened
    platform::Folder* open = nullptr;
    // What keeps `open` open: its own listing, each chunk not yet judged,
    // each subfolder not yet opened. The last to let go closes it.
    std::atomic<int> holds{1};
    std::vector<Item> items;  // final once `listed`
    int error = 0;            // why it could not be opened or listed to its end
    bool listed = false;      // under the scan's lock
};

void Release(Folder* folder) {
    if (folder->holds.fetch_sub(1, std::memory_order_acq_rel) == 1 && folder->open != nullptr)
        g_platform.closeFolder(folder->open);
}

}  // namespace

struct ParallelScan::Shared {
    Shared(const ScanSettings& settings, const std::vector<ScanObserver*>& observers, ScanTotals& totals)
        : settings(settings), observers(observers), totals(totals), rules(settings) {}

    const ScanSettings& settings;
    const std::vector<ScanObserver*>& observers;
    ScanTotals& totals;
    FolderRules rules;  // its target changes only while no worker has work

    std::mutex lock;
    std::condition_variable workToDo;   // workers wait here
    std::condition_variable progress;   // the reporting thread waits here
    const bool* awaited = nullptr;      // ... for this part to be done
    // Files listed are judged first, oldest first, so that the report
    // follows close behind and little waits in memory for its turn. Folders
    // wait last in, first out: the walk goes deep first, which keeps few
    // of them open.
    std::deque<Chunk*> chunks;
    std::vector<Folder*> folderStack;
    bool closing = false;
    std::uint64_t targetDevice = 0;
    std::atomic<std::int64_t> folders{0};
    std::vector<std::thread> workers;

    void Push(Item task) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (task.chunk != nullptr) chunks.push_back(task.chunk);
            else folderStack.push_back(task.folder);
        }
        workToDo.notify_one();
    }

    void Work() {
        CarrierFacts facts;  // kept across files: a carrier costs no allocation here
        for (;;) {
            Item task;
            {
                std::unique_lock<std::mutex> hold(lock);
                workToDo.wait(hold, [&] { return closing || !chunks.empty() || !folderStack.empty(); });
                if (!chunks.empty()) {
                    task = {nullptr, chunks.front()};
                    chunks.pop_front();
                } else if (!folderStack.empty()) {
                    task = {folderStack.back(), nullptr};
                    folderStack.pop_back();
                } else {
                    return;
                }
            }
            if (task.chunk != nullptr) Judge(*task.chunk, facts);
            else List(*task.folder);
        }
    }

    void Judge(Chunk& chunk, CarrierFacts& facts) {
        Folder& owner = *chunk.owner;
        const char* name = chunk.names.data();
        for (int i = 0; i < chunk.count && StopSignal() == 0; ++i, name += std::strlen(name) + 1) {
            platform::FileRef file;
            file.path = name;  // the full path is made only for a file that is reported
            file.folder = owner.open;
            file.name = name;
            const char* threatName = nullptr;
            facts.folderPath = &owner.path;
            const char* reason = nullptr;
            const ScanVerdict verdict = JudgeFile(file, settings, &threatName, facts, &reason);
            ++chunk.judged;
            if (verdict != ScanVerdict::Clean)
                chunk.findings.push_back({JoinPath(owner.path, name), verdict, threatName, facts, reason});
        }
        std::string().swap(chunk.names);  // the findings name what the report needs
        Release(&owner);
        MarkDone(chunk.done);
    }

    // Sets a part's flag, waking the reporting thread only if it waits
    // for that very part: most parts are done long before their turn.
    void MarkDone(bool& flag) {
        bool awaitedNow;
        {
            std::lock_guard<std::mutex> hold(lock);
            flag = true;
            awaitedNow = awaited == &flag;
        }
        if (awaitedNow) progress.notify_one();
    }

    static std::string JoinPath(const std::string& folder, const char* name) {
        std::string path = folder;
        AppendName(path, name);
        return path;
    }

    // Opens a folder, lists it, and hands its chunks and subfolders on.
    void List(Folder& folder) {
        const bool isTarget = folder.parent == nullptr;
        folder.path = isTarget ? folder.name : JoinPath(folder.parent->path, folder.name.c_str());
        if (folder.open == nullptr && StopSignal() == 0) {
            errno = 0;
            folder.open = g_platform.openFolder(isTarget ? nullptr : folder.parent->open, folder.name.c_str(),
                                                folder.path.c_str());
            if (folder.open == nullptr) folder.error = errno;
        }
        if (!isTarget) Release(folder.parent);
        if (folder.open != nullptr && !rules.Admits(folder.open, isTarget, targetDevice)) {
            g_platform.closeFolder(folder.open);
            folder.open = nullptr;
        }
        if (folder.open != nullptr && StopSignal() == 0) {
            folders.fetch_add(1, std::memory_order_relaxed);
            ReadEntries(folder);
        }
        Release(&folder);
        MarkDone(folder.listed);
    }

    void ReadEntries(Folder& folder) {
        Chunk* filling = nullptr;
        std::vector<Folder*> subfolders;
        platform::FolderEntry entry;
        for (;;) {
            if (StopSignal() != 0) break;
            errno = 0;
            if (!g_platform.nextEntry(folder.open, &entry)) {
                folder.error = errno;  // 0 at the end of the listing
                break;
            }
            if (entry.kind == platform::EntryKind::File) {
                if (!settings.excludedFiles.empty() && rules.ExcludesFile(entry.name)) continue;
                if (filling == nullptr) {
                    filling = new Chunk;
                    filling->owner = &folder;
                }
                filling->names.append(entry.name).push_back('\0');
                if (++filling->count == kFilesPerChunk) HandOn(folder, filling);
            } else if (entry.kind == platform::EntryKind::Folder && !IsDotOrDotDot(entry.name) &&
                       !rules.ExcludesFolder(entry.name, rules.MatchesPaths() ? JoinPath(folder.path, entry.name).c_str()
                                                                               : nullptr)) {
                if (filling != nullptr) HandOn(folder, filling);
                auto* sub = new Folder;
                sub->parent = &folder;
                sub->name = entry.name;
                folder.holds.fetch_add(1, std::memory_order_relaxed);
                folder.items.push_back({sub, nullptr});
                subfolders.push_back(sub);
            }
        }
        if (filling != nullptr) HandOn(folder, filling);
        // The first subfolder listed goes on top, to be walked first.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) Push({*it, nullptr});
    }

    void HandOn(Folder& folder, Chunk*& chunk) {
        folder.holds.fetch_add(1, std::memory_order_relaxed);
        folder.items.push_back({nullptr, chunk});
        Push({nullptr, chunk});
        chunk = nullptr;
    }

    // Reports the tree rooted at `root` in walk order as its parts come in,
    // and frees each part once reported.
    void Report(Folder* root) {
        struct Level {
            Folder* folder;
            std::size_t next;
        };
        std::vector<Level> levels{{root, 0}};
        WaitFor(root->listed);
        while (!levels.empty()) {
            Level& level = levels.back();
            if (level.next == level.folder->items.size()) {
                // Where the one-worker walk finds out: after what was listed.
                if (level.folder->error != 0)
                    ReportUnreadableFolder(level.folder->path.c_str(), level.folder->error, observers, totals);
                delete level.folder;
                levels.pop_back();
                continue;
            }
            const Item item = level.folder->items[level.next++];
            if (item.folder != nullptr) {
                WaitFor(item.folder->listed);
                levels.push_back({item.folder, 0});
                continue;
            }
            WaitFor(item.chunk->done);
            ReportChunk(*item.chunk, level.folder->path);
            delete item.chunk;
        }
    }

    void ReportChunk(const Chunk& chunk, const std::string& folderPath) {
        totals.files += chunk.judged;
        for (ScanObserver* observer : observers) observer->FileInHand(folderPath.c_str(), totals);
        for (const Finding& finding : chunk.findings)
            ReportFile(finding.path.c_str(), finding.verdict, finding.threatName, finding.facts, observers, totals,
                       finding.reason);
    }

    void WaitFor(const bool& flag) {
        std::unique_lock<std::mutex> hold(lock);
        awaited = &flag;
        progress.wait(hold, [&] { return flag; });
        awaited = nullptr;
    }
};

namespace {

// Each worker holds a file and a folder or two at a time; more workers than
// the descriptors allow would only pass descriptors around.
int WorkersAllowed(int wanted) {
    const std::uint64_t allowed = platform::g_platform.descriptorsAllowed() / static_cast<std::uint64_t>(kDescriptorsPerWorker);
    return static_cast<int>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), allowed)));
}

}  // namespace

ParallelScan::ParallelScan(const ScanSettings& settings, const std::vector<ScanObserver*>& observers,
                           ScanTotals& totals, int workers)
    : m_shared(std::make_unique<Shared>(settings, observers, totals)) {
    workers = WorkersAllowed(workers);
    for (int i = 0; i < workers; ++i) m_shared->workers.emplace_back([shared = m_shared.get()] { shared->Work(); });
}

ParallelScan::~ParallelScan() {
    {
        std::lock_guard<std::mutex> hold(m_shared->lock);
        m_shared->closing = true;
    }
    m_shared->workToDo.notify_all();
    for (std::thread& worker : m_shared->workers) worker.join();
}

void ParallelScan::ScanFolder(char* path, platform::Folder* open) {
    m_shared->rules.BeginTarget(path);
    auto* root = new Folder;
    root->name = path;
    root->open = open;
    m_shared->Push({root, nullptr});
    m_shared->Report(root);
    m_shared->totals.folders += m_shared->folders.exchange(0);
}
