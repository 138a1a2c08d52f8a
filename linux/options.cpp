/*
 * Turns the command line into Options with getopt_long: each recognised option sets one field, the
 * options only --milter takes are parsed at once into its settings, and the arguments left over
 * become the paths. Errors go to stderr in GNU getopt's wording through Reject, which always
 * returns false, so the first bad argument ends parsing. Once every argument is read,
 * CheckCombinations refuses modes and options that cannot go together, in a fixed order, so only
 * one message is given even when several rules are broken.
 */
#include "linux/options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Written to standard output for --help; the defaults it states are not set anywhere in this
// parser.
const char kUsage[] =
    "Usage: fixtarnel [OPTION]... PATH...\n"
    "  or:  fixtarnel [OPTION]... --windows-disk=DIR [PATH]...\n"
    "  or:  fixtarnel --watch [OPTION]... FOLDER...\n"
    "  or:  fixtarnel --list-quarantine=DIR [--json[=FILE]]\n"
    "  or:  fixtarnel --restore=DIR [--to=FOLDER] [--json[=FILE]] ID...|--all\n"
    "  or:  fixtarnel --write-test-samples FOLDER\n"
    "  or:  fixtarnel --milter=SOCKET [OPTION]...\n"
    "Finds and removes the carriers of Win32.Tarnel.A@mm in each PATH, a folder\n"
    "(scanned to its depth) or a file. Lists each infected or unreadable file as\n"
    "PATH<TAB>WHAT, and shows progress on a terminal's stderr.\n"
    "\n"
    "What becomes of a carrier:\n"
    "  -n, --dry-run          change nothing: report carriers as found\n"
    "      --move=DIR         move carriers into the quarantine DIR (created with\n"
    "                         mode 0700) instead of deleting them, each with a\n"
    "                         record of what it was and where it came from\n"
    "\n"
    "Which files are scanned:\n"
    "  -x, --one-file-system  stay on the file system of each PATH\n"
    "      --exclude-dir=GLOB skip folders whose name matches GLOB; a GLOB with a\n"
    "                         '/' matches the path below each PATH, or when it\n"
    "                         begins with '/' the absolute path (repeatable)\n"
    "      --exclude=GLOB     skip files whose name matches GLOB (repeatable)\n"
    "      --files-from=FILE  also scan the paths listed in FILE, one a line\n"
    "                         ('-': standard input)\n"
    "      --files0-from=FILE the same, each path ended by a NUL, as find -print0\n"
    "                         writes them\n"
    "  -j, --jobs=N           judge up to N files at once (default 16; 1 judges\n"
    "                         one file at a time)\n"
    "\n"
    "A Windows disk:\n"
    "      --windows-disk=DIR DIR is the root of a Windows disk (NT family),\n"
    "                         mounted and not running: also delete the worm's\n"
    "                         start-up value from its registry, keeping a copy\n"
    "                         of the hive; without PATH, DIR is scanned\n"
    "\n"
    "Reports:\n"
    "      --log=FILE         write a report log to FILE (CR LF line ends)\n"
    "      --json[=FILE]      write a JSON Lines report to FILE, or to standard\n"
    "                         output (the listing then goes to stderr)\n"
    "      --silent           scan without a listing or progress; filter mail\n"
    "                         without rows\n"
    "      --no-summary       list, but leave out the closing words\n"
    "  -z, --zero             end each row of the listing with NUL instead of a\n"
    "                         line feed and write names as they are (by default\n"
    "                         a name's backslash is \\\\, its LF, CR and TAB \\n,\n"
    "                         \\r and \\t, other control characters \\xNN)\n"
    "      --journal          also send each finding to the systemd journal (the\n"
    "                         default under systemd)\n"
    "      --restart          with --silent: restart the machine after the scan\n"
    "                         (/sbin/shutdown -r now)\n"
    "\n"
    "Guarding:\n"
    "      --watch            as root: scan each folder PATH, then deal with every\n"
    "                         carrier written or moved into it until SIGINT or\n"
    "                         SIGTERM, which end it with status 0; each row begins\n"
    "                         with the time\n"
    "      --smbstatus=FILE   with --watch: list Samba's sessions with FILE (a\n"
    "                         full path that only root may change) instead of\n"
    "                         /usr/bin/smbstatus\n"
    "\n"
    "Filtering mail:\n"
    "      --milter=SOCKET    a mail filter for Postfix or Sendmail at SOCKET\n"
    "                         (unix:PATH or inet:PORT@HOST) until SIGINT or\n"
    "                         SIGTERM: a message carrying the worm in any\n"
    "                         attachment is refused (550 5.7.1); with -n every\n"
    "                         message is accepted and findings only reported;\n"
    "                         --move=DIR keeps each refused message; SIGUSR1\n"
    "                         writes the summary of senders\n"
    "      --milter-action=reject|hold\n"
    "                         refuse such a message (default), or put it in the\n"
    "                         mail server's hold queue\n"
    "      --internal=CIDR,...\n"
    "                         the networks whose senders are ours: their mail is\n"
    "                         outbound, other mail inbound\n"
    "      --unchecked=accept|reject\n"
    "                         a message that cannot be checked whole (encrypted,\n"
    "                         nested too deep, over a limit) is accepted with a\n"
    "                         header saying so (default), or refused\n"
    "      --max-message-size=SIZE  check messages up to SIZE (default 64M)\n"
    "      --max-depth=N      parts, messages and archives nested up to N (16)\n"
    "      --max-members=N    archive members in one message (10000)\n"
    "      --max-decoded=SIZE bytes decoded for one message (256M)\n"
    "      --max-seconds=N    time to judge one message; past it, deferred (30)\n"
    "\n"
    "The quarantine:\n"
    "      --list-quarantine=DIR\n"
    "                         list the items in DIR: id, time, threat, path\n"
    "      --restore=DIR      put the items ID (an id or the original path) back\n"
    "                         where they were, as they were; never over a file\n"
    "      --to=FOLDER        with --restore: into FOLDER instead\n"
    "      --all              with --restore: every item\n"
    "\n"
    "      --write-test-samples\n"
    "                         write two harmless files into the folder PATH that\n"
    "                         are found and removed like carriers\n"
    "  -h, --help             show this help and exit\n"
    "      --version          show the version and exit\n"
    "\n"
    "Exit status: 0 everything checked, nothing found; 1 carriers (or the start-up\n"
    "value) found and each one dealt with as asked; 2 a bad command line, or\n"
    "something not checked or not done: a folder or file that could not be read,\n"
    "a carrier left in place, a report that could not be written (2 wins over 1);\n"
    "130 stopped by Ctrl-C (143 by SIGTERM). A restore exits 0 when every item\n"
    "was restored, 2 when any was refused.\n";

namespace {

// Values for long-only options start at 256, above any character a short option can return, so
// getopt_long's result can be switched on together with the letters; RejectUnknown relies on that
// bound too.
enum LongOnly {
    kMove = 256,
    kExcludeDir,
    kLog,
    kJson,
    kSilent,
    kRestart,
    kWatch,
    kSmbStatus,
    kWriteTestSamples,
    kVersion,
    kWindowsDisk,
    kJournal,
    kListQuarantine,
    kRestore,
    kTo,
    kAll,
    kExclude,
    kFilesFrom,
    kFiles0From,
    kNoSummary,
    kMilter,
    kMilterAction,
    kInternal,
    kUnchecked,
    kMaxMessageSize,
    kMaxDepth,
    kMaxMembers,
    kMaxDecoded,
    kMaxSeconds,
};

// getopt_long's table, ended by the all-null entry it needs; the last member of each entry is what
// getopt_long returns for it. RejectUnknownLong walks the same table for prefixes, and
// ParseOptions reads names back by index for messages.
constexpr option kLongOptions[] = {
    {"dry-run", no_argument, nullptr, 'n'},
    {"move", required_argument, nullptr, kMove},
    {"one-file-system", no_argument, nullptr, 'x'},
    {"exclude-dir", required_argument, nullptr, kExcludeDir},
    {"jobs", required_argument, nullptr, 'j'},
    {"log", required_argument, nullptr, kLog},
    {"json", optional_argument, nullptr, kJson},
    {"silent", no_argument, nullptr, kSilent},
    {"restart", no_argument, nullptr, kRestart},
    {"watch", no_argument, nullptr, kWatch},
    {"smbstatus", required_argument, nullptr, kSmbStatus},
    {"write-test-samples", no_argument, nullptr, kWriteTestSamples},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {"windows-disk", required_argument, nullptr, kWindowsDisk},
    {"journal", no_argument, nullptr, kJournal},
    {"list-quarantine", required_argument, nullptr, kListQuarantine},
    {"restore", required_argument, nullptr, kRestore},
    {"to", required_argument, nullptr, kTo},
    {"all", no_argument, nullptr, kAll},
    {"zero", no_argument, nullptr, 'z'},
    {"exclude", required_argument, nullptr, kExclude},
    {"files-from", required_argument, nullptr, kFilesFrom},
    {"files0-from", required_argument, nullptr, kFiles0From},
    {"no-summary", no_argument, nullptr, kNoSummary},
    {"milter", required_argument, nullptr, kMilter},
    {"milter-action", required_argument, nullptr, kMilterAction},
    {"internal", required_argument, nullptr, kInternal},
    {"unchecked", required_argument, nullptr, kUnchecked},
    {"max-message-size", required_argument, nullptr, kMaxMessageSize},
    {"max-depth", required_argument, nullptr, kMaxDepth},
    {"max-members", required_argument, nullptr, kMaxMembers},
    {"max-decoded", required_argument, nullptr, kMaxDecoded},
    {"max-seconds", required_argument, nullptr, kMaxSeconds},
    {nullptr, 0, nullptr, 0},
};

// Reads a whole decimal number within [low, high], both inclusive; `count` changes only on
// success. errno is cleared so strtol's ERANGE past long is seen, end == text catches no digits,
// and *end != '\0' refuses a tail such as "12k". strtol still accepts leading blanks and a sign,
// so " +8" reads as 8, while "0" fails any range starting at 1.
bool ReadCount(const char* text, long low, long high, long& count) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
    count = value;
    return true;
}

// The count is checked as a long and only then stored as int; on failure `jobs` keeps what it had.
bool ReadJobs(const char* text, int& jobs) {
    long value;
    if (!ReadCount(text, 1, kMaxJobs, value)) return false;
    jobs = static_cast<int>(value);
    return true;
}

// The options only --milter takes, and what they say.
bool ReadMilterOption(int option, const char* text, MilterSettings& milter) {
    long count = 0;
    // Each case checks its argument in full before storing it, so a refused value leaves the
    // setting as it was; the default case returns false for any other option value.
    switch (option) {
    case kMilterAction:
        if (std::strcmp(text, "reject") != 0 && std::strcmp(text, "hold") != 0) return false;
        // Only the exact words pass the strcmp test, so the first letter alone then tells them
        // apart: "hold" gives Hold, "reject" Reject.
        milter.action = text[0] == 'h' ? MilterAction::Hold : MilterAction::Reject;
        return true;
    case kInternal:
        return ReadNetworks(text, milter.internal);
    case kUnchecked:
        if (std::strcmp(text, "accept") != 0 && std::strcmp(text, "reject") != 0) return false;
        // After the exact-word test, 'r' can only be "reject"; "accept" leaves rejectUnchecked
        // false.
        milter.rejectUnchecked = text[0] == 'r';
        return true;
    case kMaxMessageSize:
        // Sizes go straight to ReadByteCount, which takes a suffixed count such as "64M" into the
        // limits' 64-bit fields.
        return ReadByteCount(text, milter.limits.messageBytes);
    case kMaxDecoded:
        return ReadByteCount(text, milter.limits.decodedBytes);
    case kMaxDepth:
        // Depth is capped at 1000 and members at one billion, seconds at 3600; all three refuse
        // zero.
        if (!ReadCount(text, 1, 1000, count)) return false;
        milter.limits.depth = static_cast<int>(count);
        return true;
    case kMaxMembers:
        if (!ReadCount(text, 1, 1000000000, count)) return false;
        milter.limits.members = static_cast<std::uint64_t>(count);
        return true;
    case kMaxSeconds:
        if (!ReadCount(text, 1, 3600, count)) return false;
        milter.limits.seconds = static_cast<int>(count);
        return true;
    default:
        return false;
    }
}

// Prints one error in the program's style: the prefix, `format` with `what` for its single %s, and
// the pointer to --help. It always returns false so callers can write return Reject(...). A
// message built in full is passed as `what` under "%s", so a '%' in user text is printed, not read
// as a format.
bool Reject(const char* format, const char* what) {
    std::fputs("fixtarnel: ", stderr);
    std::fprintf(stderr, format, what);
    std::fputs("\nTry 'fixtarnel --help' for more information.\n", stderr);
    return false;
}

// An unknown long option, or the start of several, as GNU getopt words
// it: "option '--jo' is ambiguous; possibilities: '--jobs' '--journal'".
bool RejectUnknownLong(const char* argument) {
    // typed is the name as written, after the leading "--" and before any '='; for "--jo=3" it is
    // "jo".
    const char* equals = std::strchr(argument, '=');
    const std::string typed(argument + 2, equals != nullptr ? equals : argument + std::strlen(argument));
    std::string possibilities;
    for (const option* known = kLongOptions; known->name != nullptr; ++known)
        if (std::strncmp(known->name, typed.c_str(), typed.size()) == 0)
            possibilities += std::string(" '--") + known->name + "'";
    // No option name holds a space, so the number of spaces is the number of matches: fewer than
    // two means nothing in the table fits. An argument not starting with "--" is always called
    // unrecognized.
    if (std::strncmp(argument, "--", 2) != 0 || std::count(possibilities.begin(), possibilities.end(), ' ') < 2)
        return Reject("unrecognized option '%s'", argument);
    // For "--jo" both jobs and journal start with "jo", giving "option '--jo' is ambiguous;
    // possibilities: '--jobs' '--journal'".
    return Reject("%s", ("option '--" + typed + "' is ambiguous; possibilities:" + possibilities).c_str());
}

// getopt_long leaves in optopt the short option it did not know, 0 for
// an unknown long option, or the value of a known option given an
// argument it does not take ("--silent=yes", "--help=x").
bool RejectUnknown(const char* lastArgument) {
    if (optopt == 0) return RejectUnknownLong(lastArgument);
    // optopt is 256 or more only for long-only options, and one of "hnxjz" for the short letters;
    // either way the option exists but was given an argument.
    if (optopt >= kMove || std::strchr("hnxjz", optopt) != nullptr) {
        const char* equals = std::strchr(lastArgument, '=');
        // The name shown is the argument up to '=', so "--silent=yes" yields "option '--silent'
        // doesn't allow an argument".
        const std::string name(lastArgument, equals != nullptr ? equals : lastArgument + std::strlen(lastArgument));
        return Reject("option '%s' doesn't allow an argument", name.c_str());
    }
    // Anything else is a short letter not in the option string, shown alone, e.g. "invalid option
    // -- 'q'".
    const char shortName[2] = {static_cast<char>(optopt), '\0'};
    return Reject("invalid option -- '%s'", shortName);
}

// Options that ask for what cannot be done together are refused before
// anything is touched.
bool CheckCombinations(const Options& options, const char* milterOnlyOption) {
    // --help and --version pass every rule, since Run answers them before any mode starts.
    if (options.help || options.version) return true;
    if (options.milter.socket != nullptr) {
        // In milter mode other modes are refused first, then options that belong to a folder scan,
        // then any PATH.
        if (options.watch || options.writeTestSamples || options.listQuarantine != nullptr ||
            options.restoreFrom != nullptr)
            return Reject("%s goes alone: it takes no other mode", "--milter");
        if (options.logPath != nullptr || options.restart || options.oneFileSystem ||
            options.windowsDisk != nullptr || !options.excludedFolders.empty())
            return Reject("%s scans no folder: it takes --json, --journal, --silent, --move, -n and its own options only",
                          "--milter");
        if (!options.paths.empty()) return Reject("%s takes no PATH", "--milter");
        return true;
    }
    // milterOnlyOption is the last --milter-only option given, so with several the message names
    // that one.
    if (milterOnlyOption != nullptr) return Reject("%s needs --milter", milterOnlyOption);
    if (options.writeTestSamples) {
        // The disk is refused by name before the count, so it gets its own message rather than the
        // one-folder rule.
        if (options.windowsDisk != nullptr)
            return Reject("%s writes samples and cleans no disk", "--write-test-samples");
        if (options.paths.size() != 1) return Reject("%s needs exactly one folder", "--write-test-samples");
        return true;
    }
    if (options.restoreTo != nullptr && options.restoreFrom == nullptr) return Reject("%s needs --restore", "--to");
    if (options.restoreAll && options.restoreFrom == nullptr) return Reject("%s needs --restore", "--all");
    if (options.listQuarantine != nullptr || options.restoreFrom != nullptr) {
        const char* which = options.listQuarantine != nullptr ? "--list-quarantine" : "--restore";
        if (options.listQuarantine != nullptr && options.restoreFrom != nullptr)
            return Reject("%s and --restore go one at a time", "--list-quarantine");
        // The quarantine commands scan nothing, so options that choose or change what a scan does
        // are refused; --json, --journal and -z are not among them.
        if (options.dryRun || options.quarantinePath != nullptr || options.watch || options.restart ||
            options.windowsDisk != nullptr || options.logPath != nullptr || options.oneFileSystem ||
            !options.excludedFolders.empty() || !options.excludedFiles.empty() || options.filesFrom != nullptr ||
            options.files0From != nullptr)
            return Reject("%s scans nothing: it takes no scan option", which);
        if (options.listQuarantine != nullptr && !options.paths.empty())
            return Reject("%s takes no PATH", which);
        // True when both or neither are given: "--restore=Q --all ID" and a bare "--restore=Q" are
        // each refused; exactly one of ids and --all passes.
        if (options.restoreFrom != nullptr && options.paths.empty() == !options.restoreAll)
            return Reject("%s needs either the items' ids or paths, or --all", which);
        return true;
    }
    // With --windows-disk and no PATH, ParseOptions has already made the disk the path, so that
    // case passes here.
    if (options.paths.empty() && options.filesFrom == nullptr && options.files0From == nullptr)
        return Reject("%s", "missing file or folder to scan");
    if (options.restart && !options.silent) return Reject("%s needs --silent", "--restart");
    if (options.restart && options.dryRun) return Reject("%s changes nothing, so it restarts nothing", "--dry-run");
    if (options.restart && options.watch) return Reject("%s never ends, so it restarts nothing", "--watch");
    // --smbstatus must come with --watch and begin with '/'; a relative name is refused.
    if (options.smbStatus != nullptr && !options.watch) return Reject("%s needs --watch", "--smbstatus");
    if (options.smbStatus != nullptr && options.smbStatus[0] != '/')
        return Reject("%s needs a full path", "--smbstatus");
    return true;
}

}  // namespace

// Fills `options` from argv and checks it; false after one message on stderr. The leading ':' in
// the short-option string makes getopt_long return ':' for a missing argument rather than '?', so
// that case gets its own message.
bool ParseOptions(int argc, char** argv, Options& options) {
    opterr = 0;  // the messages below name the program the same way on any path
    optind = 0;  // from the start, even when parsed before
    int option;
    int index;
    // Empty until a --milter-only option is seen, so CheckCombinations can refuse such an option
    // without --milter.
    std::string milterOnlyOption;
    while ((option = getopt_long(argc, argv, ":hnxzj:", kLongOptions, &index)) != -1) {
        switch (option) {
        case 'h':
            options.help = true;
            break;
        case 'n':
            options.dryRun = true;
            break;
        case 'x':
            options.oneFileSystem = true;
            break;
        case 'z':
            options.zeroEnded = true;
            break;
        case 'j':
            if (!ReadJobs(optarg, options.jobs)) return Reject("invalid number of jobs '%s' (1 to 256)", optarg);
            break;
        case kMove:
            options.quarantinePath = optarg;
            break;
        case kExcludeDir:
            options.excludedFolders.push_back(optarg);
            break;
        case kLog:
            options.logPath = optarg;
            break;
        case kJson:
            options.json = true;
            // optarg is null for a bare --json, which leaves the report on standard output.
            options.jsonPath = optarg;
            break;
        case kSilent:
            options.silent = true;
            break;
        case kRestart:
            options.restart = true;
            break;
        case kWatch:
            options.watch = true;
            break;
        case kSmbStatus:
            options.smbStatus = optarg;
            break;
        case kWriteTestSamples:
            options.writeTestSamples = true;
            break;
        case kVersion:
            options.version = true;
            break;
        case kWindowsDisk:
            options.windowsDisk = optarg;
            break;
        case kJournal:
            options.journal = true;
            break;
        case kListQuarantine:
            options.listQuarantine = optarg;
            break;
        case kRestore:
            options.restoreFrom = optarg;
            break;
        case kTo:
            options.restoreTo = optarg;
            break;
        case kAll:
            options.restoreAll = true;
            break;
        case kExclude:
            options.excludedFiles.push_back(optarg);
            break;
        case kFilesFrom:
            options.filesFrom = optarg;
            break;
        case kFiles0From:
            options.files0From = optarg;
            break;
        case kNoSummary:
            options.noSummary = true;
            break;
        case kMilter:
            options.milter.socket = optarg;
            break;
        case kMilterAction:
        case kInternal:
        case kUnchecked:
        case kMaxMessageSize:
        case kMaxDepth:
        case kMaxMembers:
        case kMaxDecoded:
        case kMaxSeconds:
            // getopt_long sets index only for long options, and these eight have no short form, so
            // it points at the entry just matched.
            milterOnlyOption = std::string("--") + kLongOptions[index].name;
            if (!ReadMilterOption(option, optarg, options.milter)) {
                // The format holds only the table's name, with the user's argument passed through
                // its %s, e.g. "invalid --max-depth '0'".
                const std::string what = std::string("invalid --") + kLongOptions[index].name + " '%s'";
                return Reject(what.c_str(), optarg);
            }
            break;
        case ':':
            // Only -j among short options takes an argument, so it is the one named; for a long
            // option argv[optind - 1] is the option itself, as in "option '--log' requires an
            // argument".
            if (optopt == 'j') return Reject("option requires an argument -- '%s'", "j");
            return Reject("option '%s' requires an argument", argv[optind - 1]);
        default:
            // argv[optind - 1] is the argument getopt_long just stepped past, the one holding the
            // unknown or misused option.
            return RejectUnknown(argv[optind - 1]);
        }
    }
    // getopt_long leaves the operands from optind to the end, so these are the PATHs in the order
    // given.
    for (int i = optind; i < argc; ++i) options.paths.push_back(argv[i]);
    // With --windows-disk and nothing else to scan, the disk's root becomes the only PATH;
    // test-sample mode is left out so CheckCombinations refuses the disk there.
    if (options.paths.empty() && options.windowsDisk != nullptr && !options.writeTestSamples &&
        options.filesFrom == nullptr && options.files0From == nullptr)
        options.paths.push_back(options.windowsDisk);
    // An empty milterOnlyOption is passed as null, meaning no --milter-only option was seen.
    return CheckCombinations(options, milterOnlyOption.empty() ? nullptr : milterOnlyOption.c_str());
}
