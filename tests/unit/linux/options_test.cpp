// fixtarnel's command line, read the GNU way.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "linux/options.h"

namespace {

// Parses `words` as the arguments after the program's name; `errors` gets
// what was said on stderr. The options point into the words, so they are
// kept as long as the options are looked at.
bool Parse(std::vector<std::string> words, Options& options, std::string& errors) {
    // A std::list keeps each added vector where it is, so options from earlier calls still point
    // at valid characters. A vector of vectors would move its inner vectors when it grows, and
    // short words stored inside the string object itself would move with them.
    static std::list<std::vector<std::string>> kept;  // never moved once added
    // The program's name goes first as argv[0], which is why every expected message below begins
    // with "fixtarnel:".
    words.insert(words.begin(), "fixtarnel");
    std::vector<std::string>& argvWords = kept.emplace_back(std::move(words));
    std::vector<char*> argv;
    // ParseOptions takes char**, so it is given each kept string's own writable buffer. The
    // pointers stay valid because the strings are never resized afterwards.
    for (std::string& word : argvWords) argv.push_back(word.data());
    // The array ends in a null pointer, as main's argv does.
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    // argc counts the program's name too, so three words give four.
    const bool parsed = ParseOptions(static_cast<int>(argvWords.size()), argv.data(), options);
    errors = testing::internal::GetCapturedStderr();
    return parsed;
}

// Both overloads turn option lists into strings, so that lists are compared by their text rather
// than by their pointers.
std::vector<std::string> Strings(const std::vector<const char*>& texts) {
    return {texts.begin(), texts.end()};
}
std::vector<std::string> Strings(const std::vector<char*>& texts) {
    return {texts.begin(), texts.end()};
}

// Options come before, between and after paths, in short, bundled, "=" and separate-argument
// forms. A "--" ends option reading for everything after it.
TEST(Options, OptionsAnywhereAmongPathsInBothForms) {
    Options options;
    std::string errors;
    // "-nx" is a bundle of two short options: per the checks below, -n sets dryRun and -x sets
    // oneFileSystem.
    ASSERT_TRUE(Parse({"/a", "-nx", "--move", "/q", "--exclude-dir=.git", "/b", "--exclude-dir", "tmp*", "--json",
                       "--log=/r.log", "--", "--silent"},
                      options, errors))
        << errors;
    EXPECT_TRUE(options.dryRun);
    EXPECT_TRUE(options.oneFileSystem);
    EXPECT_STREQ(options.quarantinePath, "/q");
    EXPECT_EQ(Strings(options.excludedFolders), (std::vector<std::string>{".git", "tmp*"}));
    Options files;
    // This call has no path, yet it succeeds, because --files0-from names a list to scan. Its own
    // errors overwrite the previous ones.
    ASSERT_TRUE(Parse({"--exclude=*.tmp", "--exclude", "*.bak", "--files0-from=-", "--no-summary"}, files, errors))
        << errors;  // a list is enough to scan
    EXPECT_EQ(Strings(files.excludedFiles), (std::vector<std::string>{"*.tmp", "*.bak"}));
    EXPECT_TRUE(files.excludedFolders.empty());
    EXPECT_STREQ(files.files0From, "-");
    EXPECT_TRUE(files.noSummary);
    // These checks go back to the first parse's options, which are still valid because their words
    // are kept.
    EXPECT_TRUE(options.json);
    EXPECT_EQ(options.jsonPath, nullptr);  // standard output
    EXPECT_STREQ(options.logPath, "/r.log");
    EXPECT_FALSE(options.silent);  // after "--" it is a path
    EXPECT_EQ(Strings(options.paths), (std::vector<std::string>{"/a", "/b", "--silent"}));

    Options toFile;
    // "--json=FILE" sends JSON to a file, unlike bare "--json" above, which left jsonPath null.
    // --restart is accepted here because --silent is given with it.
    ASSERT_TRUE(Parse({"--json=/r.json", "--silent", "--restart", "/a"}, toFile, errors)) << errors;
    EXPECT_STREQ(toFile.jsonPath, "/r.json");
    EXPECT_TRUE(toFile.silent && toFile.restart);
    EXPECT_FALSE(toFile.watch);

    Options guard;
    // --watch together with --silent and -n is accepted. It is only --restart that the next test
    // refuses alongside --watch.
    ASSERT_TRUE(Parse({"/a", "--watch", "-n", "--move=/q", "--json", "--log=/r.log", "--silent", "/b"}, guard, errors))
        << errors;
    EXPECT_TRUE(guard.watch && guard.dryRun && guard.json && guard.silent);

    Options help;
    EXPECT_TRUE(Parse({"--help"}, help, errors));  // needs no path
    EXPECT_TRUE(help.help);

    // A Windows disk is scanned itself unless paths are named.
    Options disk;
    // The disk's path is taken as the separate word that follows --windows-disk. With no paths
    // named, it becomes the only path.
    ASSERT_TRUE(Parse({"--windows-disk", "/mnt/w"}, disk, errors)) << errors;
    EXPECT_STREQ(disk.windowsDisk, "/mnt/w");
    EXPECT_EQ(Strings(disk.paths), (std::vector<std::string>{"/mnt/w"}));
    Options diskAndPaths;
    // Once a path is named, it replaces the disk as the scan target, even though --windows-disk
    // comes after it.
    ASSERT_TRUE(Parse({"/mnt/w/Users", "--windows-disk=/mnt/w"}, diskAndPaths, errors)) << errors;
    EXPECT_EQ(Strings(diskAndPaths.paths), (std::vector<std::string>{"/mnt/w/Users"}));
}

// Each bad command line must put exactly its message and the help pointer on stderr, and nothing
// else.
TEST(Options, ABadCommandLineIsNamedInOneLineWithThePointerToHelp) {
    struct Case {
        std::vector<std::string> words;
        const char* firstLine;
    };
    // Most cases add "/a" so that the refusal comes from the option itself and not from a missing
    // path. Ambiguous prefixes list their candidates in the order shown. "--max-dep" is expanded
    // before the --milter check, because its message names --max-depth.
    const Case cases[] = {
        {{"--bogus", "/a"}, "fixtarnel: unrecognized option '--bogus'"},
        {{"--jo=2", "/a"}, "fixtarnel: option '--jo' is ambiguous; possibilities: '--jobs' '--journal'"},
        {{"--excl", "x", "/a"}, "fixtarnel: option '--excl' is ambiguous; possibilities: '--exclude-dir' '--exclude'"},
        {{"--restore=/q", "--files-from=-", "x"}, "fixtarnel: --restore scans nothing: it takes no scan option"},
        {{"-q", "/a"}, "fixtarnel: invalid option -- 'q'"},
        {{"-nq", "/a"}, "fixtarnel: invalid option -- 'q'"},
        {{"--silent=yes", "/a"}, "fixtarnel: option '--silent' doesn't allow an argument"},
        {{"--dry-run=1", "/a"}, "fixtarnel: option '--dry-run' doesn't allow an argument"},
        {{"/a", "--move"}, "fixtarnel: option '--move' requires an argument"},
        {{"--silent"}, "fixtarnel: missing file or folder to scan"},
        {{"--restart", "/a"}, "fixtarnel: --restart needs --silent"},
        {{"--silent", "-n", "--restart", "/a"}, "fixtarnel: --dry-run changes nothing, so it restarts nothing"},
        {{"--silent", "--restart", "--watch", "/a"}, "fixtarnel: --watch never ends, so it restarts nothing"},
        {{"--write-test-samples", "/a", "/b"}, "fixtarnel: --write-test-samples needs exactly one folder"},
        {{"--write-test-samples", "--windows-disk=/w", "/a"},
         "fixtarnel: --write-test-samples writes samples and cleans no disk"},
        {{"/a", "--windows-disk"}, "fixtarnel: option '--windows-disk' requires an argument"},
        {{"--milter=inet:10025@127.0.0.1", "/a"}, "fixtarnel: --milter takes no PATH"},
        {{"--milter=unix:/s", "--watch"}, "fixtarnel: --milter goes alone: it takes no other mode"},
        {{"--milter=unix:/s", "--log=/l"},
         "fixtarnel: --milter scans no folder: it takes --json, --journal, --silent, --move, -n and its own options only"},
        {{"--internal=10.0.0.0/8", "/a"}, "fixtarnel: --internal needs --milter"},
        {{"--max-dep=3", "/a"}, "fixtarnel: --max-depth needs --milter"},
        {{"--milter=unix:/s", "--internal=10.0.0.0/33"}, "fixtarnel: invalid --internal '10.0.0.0/33'"},
        {{"--milter=unix:/s", "--internal=10.0.0.0/8,"}, "fixtarnel: invalid --internal '10.0.0.0/8,'"},
        {{"--milter=unix:/s", "--milter-action=drop"}, "fixtarnel: invalid --milter-action 'drop'"},
        {{"--milter=unix:/s", "--unchecked=maybe"}, "fixtarnel: invalid --unchecked 'maybe'"},
        {{"--milter=unix:/s", "--max-message-size=0"}, "fixtarnel: invalid --max-message-size '0'"},
        {{"--milter=unix:/s", "--max-decoded=12X"}, "fixtarnel: invalid --max-decoded '12X'"},
        {{"--milter=unix:/s", "--max-decoded=-1"}, "fixtarnel: invalid --max-decoded '-1'"},
        {{"--milter=unix:/s", "--max-seconds=0"}, "fixtarnel: invalid --max-seconds '0'"},
    };
    for (const Case& c : cases) {
        // A fresh Options for each case, so no setting leaks from one case into the next.
        Options options;
        std::string errors;
        EXPECT_FALSE(Parse(c.words, options, errors)) << c.firstLine;
        // Comparing the whole capture also proves that no second message was printed.
        EXPECT_EQ(errors, std::string(c.firstLine) + "\nTry 'fixtarnel --help' for more information.\n");
    }
}

TEST(Options, TheMailFilterTakesItsOwnOptions) {
    Options options;
    std::string errors;
    // Size suffixes are powers of 1024: "100k" is 100 << 10 = 102400 bytes, and "2G" is 2 << 30 =
    // 2147483648, which needs 64 bits. The socket is kept with its "unix:" prefix.
    ASSERT_TRUE(Parse({"--milter=unix:/run/f.sock", "-n", "--json", "--move=/q", "--milter-action=hold",
                       "--internal=10.0.0.0/8,192.168.1.7,fd00::/8", "--unchecked=reject", "--max-message-size=100k",
                       "--max-decoded=2G", "--max-depth=3", "--max-members=50", "--max-seconds=9"},
                      options, errors))
        << errors;
    const MilterSettings& milter = options.milter;
    EXPECT_STREQ(milter.socket, "unix:/run/f.sock");
    EXPECT_EQ(milter.action, MilterAction::Hold);
    EXPECT_TRUE(milter.rejectUnchecked);
    EXPECT_EQ(milter.limits.messageBytes, 100u << 10);
    EXPECT_EQ(milter.limits.decodedBytes, 2ull << 30);
    EXPECT_EQ(milter.limits.depth, 3);
    EXPECT_EQ(milter.limits.members, 50u);
    EXPECT_EQ(milter.limits.seconds, 9);
    EXPECT_TRUE(options.dryRun);
    // Which senders are ours, for email.direction.
    const struct {
        const char* address;
        bool internal;
    } clients[] = {{"10.1.2.3", true}, {"11.0.0.1", false}, {"192.168.1.7", true}, {"192.168.1.8", false},
                   {"fd12::1", true}, {"fe80::1", false}, {"::ffff:10.1.2.3", false}, {"not an address", false}};
    // An IPv4-mapped IPv6 address is not matched against the IPv4 ranges, and text that is no
    // address is never internal.
    for (const auto& client : clients)
        EXPECT_EQ(InNetworks(client.address, milter.internal), client.internal) << client.address;

    Options defaults;
    // --milter alone needs no path. Its action defaults to reject, and messages it cannot check
    // are accepted.
    ASSERT_TRUE(Parse({"--milter=inet:10025@127.0.0.1"}, defaults, errors)) << errors;
    EXPECT_EQ(defaults.milter.action, MilterAction::Reject);
    EXPECT_FALSE(defaults.milter.rejectUnchecked);
    // The default size limit must exceed 10240000 bytes, so that the filter does not refuse
    // messages the mail server itself lets through.
    EXPECT_GT(defaults.milter.limits.messageBytes, 10240000u);  // above Postfix's own default limit
}

// Each long option's line is found by plain substring search in kUsage, together with the second
// usage form.
TEST(Options, HelpListsEveryLongOption) {
    for (const char* option : {"--dry-run", "--move=DIR", "--one-file-system", "--exclude-dir=GLOB", "--log=FILE",
                               "--json[=FILE]", "--silent", "--restart", "--watch", "--write-test-samples", "--help",
                               "--version", "--exclude=GLOB", "--files-from=FILE", "--files0-from=FILE",
                               "--no-summary", "or:  fixtarnel --write-test-samples FOLDER",
                                                              "--milter=SOCKET", "--milter-action=reject|hold", "--internal=CIDR,...",
                               "--unchecked=accept|reject", "--max-message-size=SIZE", "--max-depth=N",
                               "--max-members=N", "--max-decoded=SIZE", "--max-seconds=N"})
        EXPECT_NE(std::string(kUsage).find(option), std::string::npos) << option;
}

}  // namespace
