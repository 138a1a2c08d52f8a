// The Linux face's words: JSON text for names that are bytes, counts in
// sentences, the status line cut to a terminal, quarantine names.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <string>

#include "cli/json_report.h"
#include "cli/json_text.h"
#include "cli/quarantine.h"
#include "cli/terminal_view.h"
#include "engine/signature.h"

namespace {

// Validation is strict. It rejects a lead byte that cannot start a sequence, a lone continuation
// byte, a sequence cut short by the end of the buffer, overlong forms, surrogates and values past
// the last code point.
TEST(JsonText, ValidUtf8IsToldApartFromBytesThatAreNot) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain.exe", true},
        {"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", true},  // 2-, 3- and 4-byte sequences
        {"\xff", false},
        {"\x80", false},                // a continuation byte alone
        {"\xc3", false},                // cut short
        {"\xe2\x82", false},
        {"\xc0\xaf", false},            // overlong '/'
        {"\xe0\x80\xaf", false},        // overlong, three bytes
        {"\xed\xa0\x80", false},        // a surrogate
        {"\xf4\x90\x80\x80", false},    // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
    };
    // The length comes from strlen, so each cut-short case ends exactly at its broken sequence.
    for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes, std::strlen(c.bytes)), c.valid) << c.bytes;
}

TEST(JsonText, StringsAreEscapedAndBadBytesReplaced) {
    struct Case {
        const char* text;
        const char* json;
    };
    const Case cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\there\nnl\x01\x7f", R"("tab\u0009here\u000anl\u0001\u007f")"},
        {"\xc3\xbc", "\"\xc3\xbc\""},
        {"x\xff\xfey", "\"x\xef\xbf\xbd\xef\xbf\xbdy\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        std::string out;
        // AppendJsonString appends the quoted text to out, so each case starts from an empty
        // string.
        AppendJsonString(out, c.text);
        EXPECT_EQ(out, c.json);
    }
}

// Padded Base64: one input byte ends in '==' and two end in '='. The length is passed explicitly,
// so a zero byte inside the input is encoded rather than taken as the end.
TEST(JsonText, Base64KeepsEveryByte) {
    EXPECT_EQ(Base64("", 0), "");
    EXPECT_EQ(Base64("f", 1), "Zg==");
    EXPECT_EQ(Base64("fo", 2), "Zm8=");
    EXPECT_EQ(Base64("foo", 3), "Zm9v");
    EXPECT_EQ(Base64("\xff\xfe\x00", 3), "//4A");
}

// Fields come in a fixed order: path, folder flag, threat, action, moved_to, reason. Text goes
// through AppendJsonString, so invalid bytes are replaced. A path holding such bytes gets a
// matching _base64 field that keeps its exact bytes. A missing threat prints as null, while a
// missing moved_to or reason is left out.
TEST(JsonReport, LinesForEachActionAndTheSummary) {
    const FileOutcome moved = {"/q/\xffx.exe", ScanVerdict::Moved, kThreatNameExe, "/quarantine/\xffx.exe.1"};
    EXPECT_EQ(JsonFileLine(moved),
              "{\"path\":\"/q/\xef\xbf\xbdx.exe\",\"path_base64\":\"L3Ev/3guZXhl\","
              "\"threat\":\"Win32.Tarnel.A@mm\",\"action\":\"moved\","
              "\"moved_to\":\"/quarantine/\xef\xbf\xbdx.exe.1\",\"moved_to_base64\":\"L3F1YXJhbnRpbmUv/3guZXhlLjE=\"}");
    const FileOutcome unreadable = {"/s/locked", ScanVerdict::CouldNotOpen, nullptr, nullptr};
    EXPECT_EQ(JsonFileLine(unreadable), R"({"path":"/s/locked","threat":null,"action":"could-not-open"})");
    const FileOutcome stuck = {"/s/w.vbs", ScanVerdict::RemoveFailed, kThreatNameVbs, nullptr};
    EXPECT_EQ(JsonFileLine(stuck), R"x({"path":"/s/w.vbs","threat":"Win32.Tarnel.A@mm(VBS)","action":"not-removed"})x");
    // The fifth member is the reason text, printed as its own field after the action.
    const FileOutcome full = {"/s/x.exe", ScanVerdict::RemoveFailed, kThreatNameExe, nullptr, "No space left on device"};
    EXPECT_EQ(JsonFileLine(full), R"({"path":"/s/x.exe","threat":"Win32.Tarnel.A@mm","action":"not-removed",)"
                                  R"("reason":"No space left on device"})");
    // The sixth member marks a folder. "folder":true appears only when set, right after the path.
    const FileOutcome folder = {"/s/private", ScanVerdict::CouldNotOpen, nullptr, nullptr, "Permission denied", true};
    EXPECT_EQ(JsonFileLine(folder), R"({"path":"/s/private","folder":true,"threat":null,"action":"could-not-open",)"
                                    R"("reason":"Permission denied"})");
    const FileOutcome gone = {"/s/y.exe", ScanVerdict::Gone, kThreatNameExe, nullptr};
    EXPECT_EQ(JsonFileLine(gone), R"({"path":"/s/y.exe","threat":"Win32.Tarnel.A@mm","action":"gone"})");
    // Registry lines follow the same rule: the backup path gets backup_base64 because it holds an
    // invalid byte. The doubled backslashes in the JSON stand for single ones in the key name.
    const RegistryOutcome value = {"HKLM\\SOFTWARE\\Run\\update", ScanVerdict::Deleted,
                                   "/w/\xff/SOFTWARE.fixtarnel-backup"};
    EXPECT_EQ(JsonRegistryLine(value),
              "{\"registry\":\"HKLM\\\\SOFTWARE\\\\Run\\\\update\",\"action\":\"deleted\","
              "\"backup\":\"/w/\xef\xbf\xbd/SOFTWARE.fixtarnel-backup\","
              "\"backup_base64\":\"L3cv/y9TT0ZUV0FSRS5maXh0YXJuZWwtYmFja3Vw\"}");
    const RegistryOutcome readOnly = {"HKLM\\X\\update", ScanVerdict::RemoveFailed, nullptr};
    EXPECT_EQ(JsonRegistryLine(readOnly), R"({"registry":"HKLM\\X\\update","action":"not-removed"})");

    // Counts left unset keep their ScanTotals defaults, which is why "gone":0 appears. Seconds
    // print with three decimals, so 0.7004 becomes 0.700.
    ScanTotals totals;
    totals.files = 100000;
    totals.folders = 8512;
    totals.infected = 6;
    totals.couldNotOpen = 1;
    totals.removed = 5;
    totals.seconds = 0.7004;
    totals.unreadableFolders = 2;
    EXPECT_EQ(JsonSummaryLine(totals), R"({"summary":{"files":100000,"folders":8512,"infected":6,)"
                                       R"("could_not_open":1,"unreadable_folders":2,"gone":0,"removed":5,"seconds":0.700}})");
    // A non-zero stop signal adds stopped_by, the signal's name, as the last summary field.
    totals.stopSignal = SIGTERM;
    EXPECT_NE(JsonSummaryLine(totals).find(R"("stopped_by":"SIGTERM"}})"), std::string::npos);
}

// Commas go every three digits from the right, and a minus sign stays in front of the grouped
// digits.
TEST(TerminalWords, CountsAreGroupedByThousands) {
    EXPECT_EQ(GroupedCount(0), "0");
    EXPECT_EQ(GroupedCount(999), "999");
    EXPECT_EQ(GroupedCount(1000), "1,000");
    EXPECT_EQ(GroupedCount(100000), "100,000");
    EXPECT_EQ(GroupedCount(1234567), "1,234,567");
    EXPECT_EQ(GroupedCount(-1234), "-1,234");
}

// The clause depends on the handling. Delete says deleted, Move says moved to the given folder,
// and Leave says found with none removed. Each noun follows its own count ('1 file', '1 folder').
// A stop signal turns 'Scanned' into 'Stopped by ... after'. The could-not-be-removed, gone and
// unreadable-folder clauses appear only when their count is non-zero, while the unreadable count
// always appears.
TEST(TerminalWords, ClosingWordsSayWhatBecameOfTheCarriers) {
    struct Case {
        std::int64_t files, folders, infected, removed, notRemoved, unreadable;
        CarrierHandling handling;
        int stopSignal;
        const char* words;
        // Defaulted so that only the last case has to set gone and unreadable folders.
        std::int64_t gone = 0, unreadableFolders = 0;
    };
    const Case cases[] = {
        {100000, 8512, 6, 6, 0, 0, CarrierHandling::Delete, 0,
         "Scanned 100,000 files in 8,512 folders in 0.7 s: 6 carriers deleted, 0 unreadable."},
        {1, 1, 1, 1, 0, 2, CarrierHandling::Delete, 0, "Scanned 1 file in 1 folder in 0.7 s: 1 carrier deleted, 2 unreadable."},
        {5, 0, 0, 0, 0, 0, CarrierHandling::Delete, 0, "Scanned 5 files in 0 folders in 0.7 s: no carriers found, 0 unreadable."},
        {9, 2, 3, 2, 1, 0, CarrierHandling::Move, 0,
         "Scanned 9 files in 2 folders in 0.7 s: 2 carriers moved to /q, 1 could not be removed, 0 unreadable."},
        {9, 2, 3, 0, 0, 0, CarrierHandling::Leave, 0,
         "Scanned 9 files in 2 folders in 0.7 s: 3 carriers found, none removed (dry run), 0 unreadable."},
        {7, 1, 1, 1, 0, 0, CarrierHandling::Delete, SIGINT,
         "Stopped by Ctrl-C after 7 files in 1 folder in 0.7 s: 1 carrier deleted, 0 unreadable."},
        {4, 3, 2, 1, 0, 1, CarrierHandling::Delete, 0,
         "Scanned 4 files in 3 folders in 0.7 s: 1 carrier deleted, 1 gone before they were handled, 1 unreadable, "
         "2 unreadable folders.",
         1, 2},
    };
    for (const Case& c : cases) {
        ScanTotals totals;
        totals.files = c.files;
        totals.folders = c.folders;
        totals.infected = c.infected;
        totals.removed = c.removed;
        totals.notRemoved = c.notRemoved;
        totals.couldNotOpen = c.unreadable;
        // Every case takes 0.66 s, which shows as 0.7 s, rounded to one decimal.
        totals.seconds = 0.66;
        totals.stopSignal = c.stopSignal;
        totals.gone = c.gone;
        totals.unreadableFolders = c.unreadableFolders;
        EXPECT_EQ(ClosingWords(totals, c.handling, "/q"), c.words);
    }
}

// 12 files in 0.1 s show no rate, while 20,000 in 2.0 s show 10,000/s. A path too wide is cut from
// the front behind '...' so the file name stays. In the UTF-8 case, width 16 allows 15 bytes: 11
// for the count and dots plus two two-byte characters. A third character would not fit, and half
// of one is never shown.
TEST(TerminalWords, StatusLineFitsTheWidthAndKeepsTheFileName) {
    EXPECT_EQ(StatusLine(12, 0.1, "/srv/a.exe", 80), "12 files  /srv/a.exe");
    EXPECT_EQ(StatusLine(20000, 2.0, "/srv/a.exe", 80), "20,000 files, 10,000/s  /srv/a.exe");
    const std::string cut = StatusLine(1, 0.1, "/srv/very/long/path/to/the/file.exe", 30);
    EXPECT_EQ(cut, "1 file  ...th/to/the/file.exe");
    EXPECT_EQ(cut.size(), 29u);  // the last column stays free, so the line never wraps
    // Never cut inside a character, nor show control characters.
    EXPECT_EQ(StatusLine(1, 0.1, "/\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc", 16), "1 file  ...\xc3\xbc\xc3\xbc");
    // The escape and newline bytes each become '?', so a file name cannot send control sequences
    // to the terminal.
    EXPECT_EQ(StatusLine(1, 0.1, "/a\033[2Jb\n", 80), "1 file  /a?[2Jb?");
}

// Number 0 leaves the name unchanged, and any other number adds '.N'. When the result would pass
// 255 bytes, the name is cut before the suffix: 255 n's with number 12 keep 252 n's and add '.12'.
TEST(QuarantineNames, NumberedAndCutToFit) {
    EXPECT_EQ(QuarantineName("worm.exe", 0), "worm.exe");
    EXPECT_EQ(QuarantineName("worm.exe", 2), "worm.exe.2");
    const std::string longest(255, 'n');
    EXPECT_EQ(QuarantineName(longest.c_str(), 0), longest);
    EXPECT_EQ(QuarantineName(longest.c_str(), 12), std::string(252, 'n') + ".12");
}

}  // namespace
