// fixtarnel: the scanner's face on Linux, for file servers and mounted
// Windows disks. Same engine and report log as the Windows program, with
// the conventions of a Linux command.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <string>
#include <vector>

#include "app/batch_scan.h"
#include "app/restart.h"
#include "engine/test_samples.h"
#include "app/terminal_scan.h"

namespace {

constexpr int kExitClean = 0;
constexpr int kExitFound = 1;
constexpr int kExitError = 2;
constexpr int kExitInterrupted = 128 + 2;  // as a shell reports SIGINT

const char kUsage[] =
    "Usage: fixtarnel [--silent [--log=FILE] [--restart]] FOLDER\n"
    "       fixtarnel --write-test-samples FOLDER\n"
    "Finds and removes the carriers of Win32.Tarnel.A@mm under FOLDER.\n"
    "Without --silent, lists each infected or unreadable file as it is found\n"
    "(\"PATH<TAB>STATUS\") and shows the file in hand on a terminal's stderr.\n"
    "\n"
    "  --silent      scan without interaction\n"
    "  --log=FILE    write a report log to FILE (CR LF line ends)\n"
    "  --restart     restart the machine after the scan (shutdown -r now)\n"
    "  --write-test-samples\n"
    "                write two harmless files into FOLDER that are found and\n"
    "                removed like carriers, to check a deployment\n"
    "  -h, --help    show this help and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "Exit status: 0 nothing found, 1 at least one carrier found, 2 error\n"
    "(such as a restart that failed), 130 stopped by Ctrl-C.\n";

struct Arguments {
    bool silent = false;
    bool restart = false;
    bool help = false;
    bool version = false;
    bool writeSamples = false;
    const char* logPath = nullptr;
    char* target = nullptr;
};

int Fail(const char* message) {
    std::fprintf(stderr, "fixtarnel: %s\n", message);
    return kExitError;
}

// Returns kExitClean when the arguments make sense, else reports and fails.
int ParseArguments(int argc, char** argv, Arguments& parsed) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        char* argument = argv[i];
        if (optionsEnded || argument[0] != '-' || argument[1] == '\0') {
            if (parsed.target != nullptr) return Fail("only one folder can be scanned at a time");
            parsed.target = argument;
        } else if (std::strcmp(argument, "--") == 0) {
            optionsEnded = true;
        } else if (std::strcmp(argument, "--silent") == 0) {
            parsed.silent = true;
        } else if (std::strcmp(argument, "--restart") == 0) {
            parsed.restart = true;
        } else if (std::strncmp(argument, "--log=", 6) == 0) {
            parsed.logPath = argument + 6;
        } else if (std::strcmp(argument, "--write-test-samples") == 0) {
            parsed.writeSamples = true;
        } else if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
            parsed.help = true;
        } else if (std::strcmp(argument, "--version") == 0) {
            parsed.version = true;
        } else {
            std::fprintf(stderr, "fixtarnel: unknown option '%s'\n%s", argument, kUsage);
            return kExitError;
        }
    }
    return kExitClean;
}

// Each level of a deep tree holds one open folder; let it use every
// descriptor the system allows this process.
void AllowDeepTrees() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int CheckTarget(const char* target) {
    const int fd = open(target, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return kExitClean;
    }
    const char* reason = errno == ENOTDIR ? "not a folder" : std::strerror(errno);
    std::fprintf(stderr, "fixtarnel: cannot scan '%s': %s\n", target, reason);
    return kExitError;
}

// Writes `size` bytes to `path`, a regular file created or emptied here;
// null on success, else why not. A link is not followed and nothing but a
// regular file is written to: what stands at that name in someone else's
// folder may point anywhere, and a FIFO there would block.
const char* WriteRegularFile(const char* path, const unsigned char* bytes, std::size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    const char* error = nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0) error = std::strerror(errno);
    else if (!S_ISREG(info.st_mode)) error = "not a regular file";
    else if (ftruncate(fd, 0) != 0) error = std::strerror(errno);
    for (std::size_t done = 0; error == nullptr && done < size;) {
        const ssize_t got = write(fd, bytes + done, size - done);
        if (got > 0) done += static_cast<std::size_t>(got);
        else if (got == 0) error = "nothing written";
        else if (errno != EINTR) error = std::strerror(errno);
    }
    if (close(fd) != 0 && error == nullptr) error = std::strerror(errno);
    return error;
}

int WriteTestSamples(const char* folder) {
    for (const TestSample& sample : kTestSamples) {
        std::string path = folder;
        if (path.empty() || path.back() != '/') path += '/';
        path += sample.fileName;
        std::vector<unsigned char> bytes(sample.size);
        BuildTestSample(sample, bytes.data());
        if (const char* error = WriteRegularFile(path.c_str(), bytes.data(), bytes.size())) {
            std::fprintf(stderr, "fixtarnel: cannot write '%s': %s\n", path.c_str(), error);
            return kExitError;
        }
    }
    return kExitClean;
}

int FailLog(const char* path) {
    std::fprintf(stderr, "fixtarnel: cannot write the log '%s': %s\n", path, std::strerror(errno));
    return kExitError;
}

int Run(int argc, char** argv) {
    Arguments arguments;
    if (const int status = ParseArguments(argc, argv, arguments); status != kExitClean) return status;
    if (arguments.help) {
        std::fputs(kUsage, stdout);
        return kExitClean;
    }
    if (arguments.version) {
        std::printf("fixtarnel %s\n", FIXTARNEL_VERSION);
        return kExitClean;
    }
    if (arguments.writeSamples) {
        if (arguments.target == nullptr) return Fail("--write-test-samples needs a folder");
        return WriteTestSamples(arguments.target);
    }
    if (arguments.target == nullptr) {
        std::fputs(kUsage, stderr);
        return kExitError;
    }
    if (!arguments.silent && (arguments.logPath != nullptr || arguments.restart))
        return Fail("--log and --restart need --silent");
    if (const int status = CheckTarget(arguments.target); status != kExitClean) return status;
    AllowDeepTrees();
    if (!arguments.silent) {
        const TerminalScanResult result = RunTerminalScan(arguments.target);
        if (result.interrupted) return kExitInterrupted;
        return result.infected > 0 ? kExitFound : kExitClean;
    }

    BatchTotals totals;
    if (arguments.logPath != nullptr) {
        totals.log = OpenReportLog(arguments.logPath);
        if (totals.log == nullptr) return FailLog(arguments.logPath);
    }
    // The log is closed before any restart; one cut short is no report.
    const bool logWritten = RunBatchScan(arguments.target, totals);
    if (!logWritten) FailLog(arguments.logPath);
    if (arguments.restart) RestartComputer(kExitError);
    if (!logWritten) return kExitError;
    return totals.infected > 0 ? kExitFound : kExitClean;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        return Fail(error.what());
    } catch (...) {
        return Fail("unexpected failure");
    }
}
