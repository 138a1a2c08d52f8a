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
    static std::list<std::vector<std::string>> kept;  // never moved once added
    words.insert(words.begin(), "fixtarnel");
    std::vector<std::string>& argvWords = kept.emplace_back(std::move(words));
    std::vector<char*> argv;
    for (std::string& word : argvWords) argv.push_back(word.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    const bool parsed = ParseOptions(static_cast<int>(argvWords.size()), argv.data(), options);
    errors = testing::internal::GetCapturedStderr();
    return parsed;
}

std::vector<std::string> Strings(const std::vector<const char*>& texts) {
    return {texts.begin(), texts.end()};
}
std::vector<std::string> Strings(const std::vector<char*>& texts) {
    return {texts.begin(), texts.end()};
}

TEST(Options, OptionsAnywhereAmongPathsInBothForms) {
    Options options;
    std::string errors;
    ASSERT_TRUE(Parse({"/a", "-nx", "--move", "/q", "--exclude-dir=.git", "/b", "--exclude-dir", "tmp*", "--json",
                       "--log=/r.log", "--", "--silent"},
                      options, errors))
        << errors;
    EXPECT_TRUE(options.dryRun);
    EXPECT_TRUE(options.oneFileSystem);
    EXPECT_STREQ(options.quarantinePath, "/q");
    EXPECT_EQ(Strings(options.excludedFolders), (std::vector<std::string>{".git", "tmp*"}));
    Options files;
    ASSERT_TRUE(Parse({"--exclude=*.tmp", "--exclude", "*.bak", "--files0-from=-", "--no-summary"}, files, errors))
        << errors;  // a list is enough to scan
    EXPECT_EQ(Strings(files.excludedFiles), (std::vector<std::string>{"*.tmp", "*.bak"}));
    EXPECT_TRUE(files.excludedFolders.empty());
    EXPECT_STREQ(files.files0From, "-");
    EXPECT_TRUE(files.noSummary);
    EXPECT_TRUE(options.json);
    EXPECT_EQ(options.jsonPath, nullptr);  // standard output
    EXPECT_STREQ(options.logPath, "/r.log");
    EXPECT_FALSE(options.silent);  // after "--" it is a path
    EXPECT_EQ(Strings(options.paths), (std::vector<std::string>{"/a", "/b", "--silent"}));

    Options toFile;
    ASSERT_TRUE(Parse({"--json=/r.json", "--silent", "--restart", "/a"}, toFile, errors)) << errors;
    EXPECT_STREQ(toFile.jsonPath, "/r.json");
    EXPECT_TRUE(toFile.silent && toFile.restart);
    EXPECT_FALSE(toFile.watch);

    Options guard;
    ASSERT_TRUE(Parse({"/a", "--watch", "-n", "--move=/q", "--json", "--log=/r.log", "--silent", "/b"}, guard, errors))
        << errors;
    EXPECT_TRUE(guard.watch && guard.dryRun && guard.json && guard.silent);

    Options help;
    EXPECT_TRUE(Parse({"--help"}, help, errors));  // needs no path
    EXPECT_TRUE(help.help);

    // A Windows disk is scanned itself unless paths are named.
    Options disk;
    ASSERT_TRUE(Parse({"--windows-disk", "/mnt/w"}, disk, errors)) << errors;
    EXPECT_STREQ(disk.windowsDisk, "/mnt/w");
    EXPECT_EQ(Strings(disk.paths), (std::vector<std::string>{"/mnt/w"}));
    Options diskAndPaths;
    ASSERT_TRUE(Parse({"/mnt/w/Users", "--windows-disk=/mnt/w"}, diskAndPaths, errors)) << errors;
    EXPECT_EQ(Strings(diskAndPaths.paths), (std::vector<std::string>{"/mnt/w/Users"}));
}

TEST(Options, ABadCommandLineIsNamedInOneLineWithThePointerToHelp) {
    struct Case {
        std::vector<std::string> words;
        const char* firstLine;
    };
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
    };
    for (const Case& c : cases) {
        Options options;
        std::string errors;
        EXPECT_FALSE(Parse(c.words, options, errors)) << c.firstLine;
        EXPECT_EQ(errors, std::string(c.firstLine) + "\nTry 'fixtarnel --help' for more information.\n");
    }
}

TEST(Options, HelpListsEveryLongOption) {
    for (const char* option : {"--dry-run", "--move=DIR", "--one-file-system", "--exclude-dir=GLOB", "--log=FILE",
                               "--json[=FILE]", "--silent", "--restart", "--watch", "--write-test-samples", "--help",
                               "--version", "--exclude=GLOB", "--files-from=FILE", "--files0-from=FILE",
                               "--no-summary", "or:  fixtarnel --write-test-samples FOLDER"})
        EXPECT_NE(std::string(kUsage).find(option), std::string::npos) << option;
}

}  // namespace
