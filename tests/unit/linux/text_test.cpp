// The Linux face's words: JSON text for names that are bytes, counts in
// sentences, the status line cut to a terminal, quarantine names.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

#include "engine/signature.h"
#include "linux/quarantine/quarantine.h"
#include "linux/reports/ecs_document.h"
#include "linux/reports/json_report.h"
#include "linux/reports/row_text.h"
#include "linux/shared/evidence.h"
#include "linux/shared/json_text.h"
#include "linux/shared/quarantine_record.h"
#include "linux/shared/writer.h"
#include "linux/terminal_view.h"

namespace {

// Overlong forms, UTF-16 surrogates, code points above U+10FFFF and lead bytes 0xF5 and above are
// all rejected, as are truncated sequences and a lone continuation byte.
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
    // Lengths come from strlen, so no case may contain a zero byte.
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
        AppendJsonString(out, c.text);
        EXPECT_EQ(out, c.json);
    }
}

// Padding follows the input length mod 3: one byte gives two '=', two bytes give one '=', and
// three bytes give none. The explicit length lets the last case keep its zero byte.
TEST(JsonText, Base64KeepsEveryByte) {
    EXPECT_EQ(Base64("", 0), "");
    EXPECT_EQ(Base64("f", 1), "Zg==");
    EXPECT_EQ(Base64("fo", 2), "Zm8=");
    EXPECT_EQ(Base64("foo", 3), "Zm9v");
    EXPECT_EQ(Base64("\xff\xfe\x00", 3), "//4A");
}

TEST(EcsDocument, DottedNamesNestInTheOrderFirstGiven) {
    EcsDocument document;
    document.Text("@timestamp", "2001-01-01T00:00:00.000000000Z");
    document.Text("file.path", "/a");
    document.Number("file.size", 12288);
    document.Text("event.kind", "alert");
    document.Text("file.hash.sha256", "ab");
    document.Texts("event.type", {"info"});
    document.Text("event.reason", nullptr);  // an unknown value is left out
    document.Decimal("fixtarnel.summary.seconds", 0.7004);
    EXPECT_EQ(document.Line(), R"({"@timestamp":"2001-01-01T00:00:00.000000000Z",)"
                               R"("file":{"path":"/a","size":12288,"hash":{"sha256":"ab"}},)"
                               R"("event":{"kind":"alert","type":["info"]},"fixtarnel":{"summary":{"seconds":0.700}}})");
}

// Every object is checked against the schema by the end-to-end test; here,
// what each outcome says and that bytes are kept where text cannot show them.
TEST(JsonReport, LinesForEachActionAndTheSummary) {
    // Judged by the output below: host name, agent version, event dataset, and the scan targets
    // that the summary lists.
    const ReportSource source = {"files1", "1.0.0", "fixtarnel.scan", {"/s"}};
    auto has = [](const std::string& line, const char* part) { return line.find(part) != std::string::npos; };
    // The 0xFF byte in the path shows as U+FFFD in file.path, file.name and the quarantine path.
    // path_base64 carries the exact original bytes, so nothing is lost.
    FileOutcome moved = {"/q/\xffx.exe", ScanVerdict::Moved, kThreatNameExe, "/quarantine/\xffx"};
    moved.quarantineId = "20260314T140926.535012345Z-00ab12";
    const std::string movedLine = JsonFileLine(moved, source);
    for (const char* part : {
             R"("event":{"kind":"alert","category":["malware","file"],"type":["change"],"action":"moved",)"
             R"("outcome":"success","dataset":"fixtarnel.scan"})",
             "\"file\":{\"path\":\"/q/\xef\xbf\xbdx.exe\",\"name\":\"\xef\xbf\xbdx.exe\",\"directory\":\"/q\"}",
             R"("rule":{"name":"Win32.Tarnel.A@mm"},"threat":{"software":{"name":"Win32.Tarnel.A@mm"}})",
             R"("path_base64":"L3Ev/3guZXhl")",
             R"("quarantine":{"id":"20260314T140926.535012345Z-00ab12","path":)",
             R"("host":{"name":"files1"},"agent":{"name":"fixtarnel","version":"1.0.0"})",
         })
        EXPECT_TRUE(has(movedLine, part)) << part << " not in " << movedLine;
    // With no threat, the line is a plain event: category file only, no threat object, outcome
    // failure, plus both event.reason and error.message. The directory of "/locked" is "/".
    const FileOutcome unreadable = {"/locked", ScanVerdict::CouldNotOpen, nullptr, nullptr};
    const std::string unreadableLine = JsonFileLine(unreadable, source);
    EXPECT_TRUE(has(unreadableLine, R"("event":{"kind":"event","category":["file"],"type":["info"],)"
                                    R"("action":"could-not-open","outcome":"failure","dataset":"fixtarnel.scan","reason":")"))
        << unreadableLine;
    EXPECT_TRUE(has(unreadableLine, R"("error":{"message":")")) << unreadableLine;
    EXPECT_TRUE(has(unreadableLine, R"("file":{"path":"/locked","name":"locked","directory":"/"})")) << unreadableLine;
    EXPECT_FALSE(has(unreadableLine, "threat")) << unreadableLine;
    // The VBS variant differs between fields: rule.name carries the "(VBS)" suffix,
    // threat.software.name does not, and threat.variant holds "VBS". The relative path "w.vbs" is
    // written out as an absolute path.
    const FileOutcome stuck = {"w.vbs", ScanVerdict::RemoveFailed, kThreatNameVbs, nullptr};
    const std::string stuckLine = JsonFileLine(stuck, source);
    EXPECT_TRUE(has(stuckLine, R"("kind":"alert",)")) << stuckLine;
    EXPECT_TRUE(has(stuckLine, R"("action":"not-removed","outcome":"failure","dataset":"fixtarnel.scan","reason":")"))
        << stuckLine;
    EXPECT_TRUE(has(stuckLine, R"x("rule":{"name":"Win32.Tarnel.A@mm(VBS)"},"threat":{"software":{"name":"Win32.Tarnel.A@mm"}})x"))
        << stuckLine;
    EXPECT_TRUE(has(stuckLine, R"("threat":{"variant":"VBS"})")) << stuckLine;
    EXPECT_TRUE(has(stuckLine, R"("path":"/)")) << "a relative path made absolute: " << stuckLine;
    const FileOutcome deleted = {"/s/d.exe", ScanVerdict::Deleted, kThreatNameExe, nullptr};
    const std::string deletedLine = JsonFileLine(deleted, source);
    EXPECT_TRUE(has(deletedLine, R"("type":["deletion"],"action":"deleted")")) << deletedLine;
    EXPECT_TRUE(has(deletedLine, R"("message":"/s/d.exe: Win32.Tarnel.A@mm deleted")")) << deletedLine;
    // The missing flag changes the action from could-not-open to "missing" and keeps the event
    // kind rather than alert.
    FileOutcome missing = {"/s/nothing", ScanVerdict::CouldNotOpen, nullptr, nullptr};
    missing.missing = true;
    missing.reason = "No such file or directory";
    const std::string missingLine = JsonFileLine(missing, source);
    EXPECT_TRUE(has(missingLine, R"("kind":"event","category":["file"],"type":["info"],"action":"missing","outcome":"failure")"))
        << missingLine;

    // The registry path is split at backslashes: the first segment is the hive, the last is the
    // value, and everything between is the key. backup_base64 keeps the non-UTF-8 byte of the
    // backup path.
    const RegistryOutcome value = {"HKLM\\SOFTWARE\\Run\\update", ScanVerdict::Deleted, "/w/\xff/SOFTWARE.bak"};
    const std::string valueLine = JsonRegistryLine(value, source);
    EXPECT_TRUE(has(valueLine, R"("category":["malware","registry"])")) << valueLine;
    EXPECT_TRUE(has(valueLine, R"("registry":{"path":"HKLM\\SOFTWARE\\Run\\update","hive":"HKLM",)"
                               R"("key":"SOFTWARE\\Run","value":"update"})")) << valueLine;
    EXPECT_TRUE(has(valueLine, R"("backup_base64":"L3cv/y9TT0ZUV0FSRS5iYWs=")")) << valueLine;
    // A given reason goes into event.reason verbatim and into the message in parentheses after
    // "not removed".
    FileOutcome full = {"/s/x.exe", ScanVerdict::RemoveFailed, kThreatNameExe, nullptr};
    full.reason = "No space left on device";
    const std::string fullLine = JsonFileLine(full, source);
    EXPECT_TRUE(has(fullLine, R"("outcome":"failure","dataset":"fixtarnel.scan","reason":"No space left on device")"))
        << fullLine;
    EXPECT_TRUE(has(fullLine, R"x("message":"/s/x.exe: Win32.Tarnel.A@mm not removed (No space left on device)")x"))
        << fullLine;
    // The folder flag adds file.type "dir" alongside the reason.
    FileOutcome folder = {"/s/private", ScanVerdict::CouldNotOpen, nullptr, nullptr};
    folder.reason = "Permission denied";
    folder.folder = true;
    const std::string folderLine = JsonFileLine(folder, source);
    EXPECT_TRUE(has(folderLine, R"("reason":"Permission denied")")) << folderLine;
    EXPECT_TRUE(has(folderLine, R"("type":"dir")")) << folderLine;
    // A carrier that vanished before handling counts as success and carries no reason.
    const FileOutcome gone = {"/s/y.exe", ScanVerdict::Gone, kThreatNameExe, nullptr};
    const std::string goneLine = JsonFileLine(gone, source);
    EXPECT_TRUE(has(goneLine, R"("action":"gone","outcome":"success")")) << goneLine;
    EXPECT_FALSE(has(goneLine, "reason")) << goneLine;

    ScanTotals totals;
    totals.files = 100000;
    totals.folders = 8512;
    totals.infected = 6;
    totals.couldNotOpen = 1;
    totals.removed = 5;
    totals.seconds = 0.7004;
    totals.unreadableFolders = 2;
    // start and end come from the span: 1000000000 s after the epoch prints as 01:46:40, and 1.5 s
    // later as 01:46:41.5. duration comes instead from totals.seconds: 0.7004 s is 700400000 ns,
    // not the 1.5 s between start and end. Counters left at zero, such as gone and missing, are
    // still written.
    const ScanSpan span = {{1000000000, 0, true}, {1000000001, 500000000, true}, false};
    const std::string summary = JsonSummaryLine(totals, source, span);
    EXPECT_TRUE(has(summary, R"("kind":"event",)")) << summary;
    EXPECT_TRUE(has(summary, R"("action":"scan-summary","outcome":"failure")")) << summary;
    EXPECT_TRUE(has(summary, R"("start":"2001-09-09T01:46:40.000000000Z","end":"2001-09-09T01:46:41.500000000Z",)"
                             R"("duration":700400000})")) << summary;
    EXPECT_TRUE(has(summary, R"("fixtarnel":{"summary":{"targets":["/s"],"files":100000,"folders":8512,"infected":6,)"
                             R"("could_not_open":1,"unreadable_folders":2,"gone":0,"missing":0,"not_removed":0,)"
                             R"("removed":5,"seconds":0.700}})")) << summary;
    // A stop signal adds stopped_by, named rather than numbered, right after seconds.
    totals.stopSignal = SIGTERM;
    EXPECT_TRUE(has(JsonSummaryLine(totals, source, span), R"("seconds":0.700,"stopped_by":"SIGTERM"}})"));
}

// A client names its workstation as it likes, control characters and
// all: the JSON report keeps the name, marked as claimed, while the rows
// and the outbreak table show it escaped, one line each.
TEST(ClaimedWorkstation, KeptInTheReportEscapedInLines) {
    // Each case gives the claimed name, its JSON escaping, and the C-style escaping shown in the
    // brief text and in the table. The brief text names only the user, the address and the
    // workstation, although pid, uid and port are also set.
    const ReportSource source = {"files1", "1.0.0", "fixtarnel.watch", {"/s"}};
    struct Case {
        const char* claimed;
        const char* inJson;
        const char* inLine;
    };
    const Case cases[] = {
        {"pc-ann", R"("domain":"pc-ann")", "pc-ann"},
        {"pc\nFORGED\tdeleted", R"("domain":"pc\u000aFORGED\u0009deleted")", R"(pc\nFORGED\tdeleted)"},
        {"\x1b[2J\r\\", R"("domain":"\u001b[2J\u000d\\")", R"(\x1b[2J\r\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inLine);
        Writer writer;
        writer.pid = 200;
        writer.uid = 2001;
        writer.userName = "ann";
        writer.clientIp = "10.0.0.9";
        writer.clientPort = 50000;
        writer.workstation = c.claimed;
        FileOutcome outcome = {"/s/x.exe", ScanVerdict::Deleted, kThreatNameExe, nullptr};
        outcome.writer = &writer;
        const std::string line = JsonFileLine(outcome, source);
        EXPECT_NE(line.find(c.inJson), std::string::npos) << line;
        EXPECT_NE(line.find(R"("writer":{"workstation_claimed":true})"), std::string::npos) << line;
        EXPECT_EQ(BriefWriter(writer), std::string("written by ann from 10.0.0.9 (") + c.inLine + ")");

        WriterTally tally;
        tally.client = "10.0.0.9";
        tally.workstation = c.claimed;
        tally.user = "ann";
        tally.carriers = 3;
        const std::string table = OutbreakTable({tally});
        // One tally gives three lines in all, which holds only if an embedded newline in the
        // workstation name is escaped rather than written.
        EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 3) << table;
        EXPECT_NE(table.find(std::string("10.0.0.9 (") + c.inLine + ")  ann"), std::string::npos) << table;
        ScanTotals totals;
        const std::vector<WriterTally> writers = {tally};
        totals.writers = &writers;
        const std::string summary = JsonSummaryLine(totals, source, {Now(), Now(), true});
        EXPECT_NE(summary.find(R"("workstation_claimed":true)"), std::string::npos) << summary;
    }
}

// Nanoseconds are always written as nine digits, and ReadIsoTime restores exactly what IsoTime
// wrote. It rejects a time without the fraction, any trailing character, and empty input.
TEST(Evidence, TimesAndModesAsReportsWriteThem) {
    FileTime time;
    time.seconds = 1000000000;
    time.nanoseconds = 5;
    EXPECT_EQ(IsoTime(time), "2001-09-09T01:46:40.000000005Z");
    FileTime back;
    ASSERT_TRUE(ReadIsoTime(IsoTime(time), back));
    EXPECT_EQ(back.seconds, time.seconds);
    EXPECT_EQ(back.nanoseconds, time.nanoseconds);
    for (const char* bad : {"", "2001-09-09T01:46:40Z", "2001-09-09T01:46:40.000000005Z+", "x"})
        EXPECT_FALSE(ReadIsoTime(bad, back)) << bad;
    // OctalMode drops the file-type bits, so 0100640 becomes "0640", but keeps the setuid, setgid
    // and sticky digit, as in 4755. The digest is the well-known SHA-256 of "abc".
    EXPECT_EQ(OctalMode(0100640), "0640");
    EXPECT_EQ(OctalMode(04755), "4755");
    EXPECT_EQ(Sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Commas go every three digits from the right, and a negative count keeps its sign ahead of the
// groups.
TEST(TerminalWords, CountsAreGroupedByThousands) {
    EXPECT_EQ(GroupedCount(0), "0");
    EXPECT_EQ(GroupedCount(999), "999");
    EXPECT_EQ(GroupedCount(1000), "1,000");
    EXPECT_EQ(GroupedCount(100000), "100,000");
    EXPECT_EQ(GroupedCount(1234567), "1,234,567");
    EXPECT_EQ(GroupedCount(-1234), "-1,234");
}

// gone and unreadableFolders come last with defaults, so most cases leave them out. Their phrases
// appear only when they are non-zero.
TEST(TerminalWords, ClosingWordsSayWhatBecameOfTheCarriers) {
    struct Case {
        std::int64_t files, folders, infected, removed, notRemoved, unreadable;
        CarrierHandling handling;
        int stopSignal;
        const char* words;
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
    // seconds 0.66 prints as "0.7", with one decimal. Counts of one take the singular ("1 file",
    // "1 folder", "1 carrier"). No infected files gives "no carriers found". Move names the
    // quarantine folder, and Leave says "dry run". SIGINT turns "Scanned" into "Stopped by Ctrl-C
    // after".
    for (const Case& c : cases) {
        ScanTotals totals;
        totals.files = c.files;
        totals.folders = c.folders;
        totals.infected = c.infected;
        totals.removed = c.removed;
        totals.notRemoved = c.notRemoved;
        totals.couldNotOpen = c.unreadable;
        totals.seconds = 0.66;
        totals.stopSignal = c.stopSignal;
        totals.gone = c.gone;
        totals.unreadableFolders = c.unreadableFolders;
        EXPECT_EQ(ClosingWords(totals, c.handling, "/q"), c.words);
    }
}

// Newline, carriage return and tab become \n, \r and \t. Other control bytes and 0x7F become
// lower-case \xNN, and bytes above 0x7F stay as they are. A backslash is doubled, so a name cannot
// spell out an escape that was never made.
TEST(RowText, NamesAreEscapedSoThatEachRowIsOneLine) {
    struct Case {
        const char* name;
        const char* row;
    };
    const Case cases[] = {
        {"plain \xc3\xbc.exe", "plain \xc3\xbc.exe"},  // bytes above 0x7f stay
        {"c\nFORGED\tDELETED.exe", "c\\nFORGED\\tDELETED.exe"},
        {"d\r\nInfected files          0", "d\\r\\nInfected files          0"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},  // an escape cannot be forged either
        {"\x01\x1b[2J\x1f\x7f", "\\x01\\x1b[2J\\x1f\\x7f"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapedName(c.name), c.row) << c.name;
}

// A rate appears at 20,000 files in 2.0 s, giving 10,000/s, but not for 12 files in 0.1 s. A path
// that does not fit keeps its tail behind "...".
TEST(TerminalWords, StatusLineFitsTheWidthAndKeepsTheFileName) {
    EXPECT_EQ(StatusLine(12, 0.1, "/srv/a.exe", 80), "12 files  /srv/a.exe");
    EXPECT_EQ(StatusLine(20000, 2.0, "/srv/a.exe", 80), "20,000 files, 10,000/s  /srv/a.exe");
    const std::string cut = StatusLine(1, 0.1, "/srv/very/long/path/to/the/file.exe", 30);
    // Width 30 leaves 29 bytes: "1 file  " is 8, "..." is 3, and 18 bytes of the path's tail make
    // 29.
    EXPECT_EQ(cut, "1 file  ...th/to/the/file.exe");
    EXPECT_EQ(cut.size(), 29u);  // the last column stays free, so the line never wraps
    // Never cut inside a character, nor show control characters.
    EXPECT_EQ(StatusLine(1, 0.1, "/\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc", 16), "1 file  ...\xc3\xbc\xc3\xbc");
    EXPECT_EQ(StatusLine(1, 0.1, "/a\033[2Jb\n", 80), "1 file  /a\\x1b[2Jb\\n");
}

// Ids compare as strings in time order, and IsItemId accepts only the bare form. It rejects an id
// inside a path, upper-case hex, a ".json" suffix and a non-digit in the date.
TEST(QuarantineItems, IdsSortByTimeAndAreNeverPaths) {
    const std::string first = NewItemId();
    EXPECT_TRUE(IsItemId(first)) << first;
    EXPECT_LT(first, NewItemId());  // a microsecond apart at least
    for (const char* other : {"", "worm.exe", "/srv/20260314T140926.535012Z-3fa9c1", "20260314T140926.535012Z-3FA9C1",
                              "20260314T140926.535012Z-3fa9c1.json", "2026031xT140926.535012Z-3fa9c1"})
        EXPECT_FALSE(IsItemId(other)) << other;
}

// A record keeps every byte it is given: a path that is not UTF-8, the
// binary value of an ACL, a missing birth time.
TEST(QuarantineItems, RecordsReadBackWhatWasWritten) {
    // The values probe the limits: the largest 64-bit inode, a uid near the 32-bit maximum, a
    // setgid mode, and attributes holding zero and 0xFF bytes. Birth time is left unknown.
    QuarantineRecord record;
    record.id = "20260314T140926.535012Z-3fa9c1";
    record.taken = {1773497366, 535012000, true};
    record.host = "files1";
    record.program = "fixtarnel 1.0.0";
    record.threat = "Win32.Tarnel.A@mm";
    record.originalPath = "/srv/odd\xe9/worm.exe";
    record.method = "copy";
    record.itemSha256 = std::string(64, 'a');
    FileEvidence& evidence = record.evidence;
    evidence.taken = true;
    evidence.sha256 = std::string(64, 'a');
    evidence.size = 12288;
    evidence.deviceMajor = 8;
    evidence.deviceMinor = 1;
    evidence.inode = 18446744073709551615u;
    evidence.links = 1;
    evidence.uid = 1234;
    evidence.gid = 4294967294u;
    evidence.mode = 02640;
    evidence.modified = {1000000000, 123456789, true};
    evidence.changed = {1700000000, 1, true};
    evidence.accessed = {1700000001, 0, true};
    evidence.attributes = {{"user.DOSATTRIB", std::string("\0\xff\x01", 3)}, {"system.posix_acl_access", "\x02"}};

    // The record is one line of JSON. Writing it again after reading it back must give the same
    // text, so no field is lost or reshaped.
    const std::string json = RecordJson(record);
    EXPECT_EQ(json.find('\n'), std::string::npos);
    QuarantineRecord back;
    std::string whyNot;
    ASSERT_TRUE(ReadRecord(json, back, whyNot)) << whyNot;
    EXPECT_EQ(RecordJson(back), json);
    EXPECT_EQ(back.originalPath, record.originalPath);
    EXPECT_EQ(back.evidence.attributes, record.evidence.attributes);
    EXPECT_EQ(back.evidence.inode, record.evidence.inode);
    EXPECT_EQ(back.evidence.mode, 02640u);
    EXPECT_FALSE(back.evidence.born.known);

    // Rejected: empty text, an empty object, an array, an id of the wrong type, and text that is
    // not JSON.
    for (const char* bad : {"", "{}", "[1]", "{\"id\":1}", "not json"})
        EXPECT_FALSE(ReadRecord(bad, back, whyNot)) << bad;
    std::string cut = json;
    // 15 is the length of "path_base64":" with its quotes and colon, so the first four base64
    // characters are overwritten with bytes that are not base64.
    cut.replace(cut.find("\"path_base64\":\"") + 15, 4, "!!!!");
    EXPECT_FALSE(ReadRecord(cut, back, whyNot));
}

// A record stays small whatever the carrier holds: an attribute past 4 KiB
// is kept as its name, size and SHA-256, and written back so.
TEST(QuarantineItems, LargeAttributesAreKeptAsTheirDigest) {
    // With one byte over kMaxKeptAttributeBytes, the large attribute leaves the attributes list
    // for digestedAttributes, keeping its name, size and SHA-256. Its content never reaches the
    // JSON, as the search for 100 'x's shows. Writing the record again reproduces the same text.
    QuarantineRecord record;
    record.id = "20260314T140926.535012Z-3fa9c1";
    record.taken = {1773497366, 0, true};
    record.threat = "Win32.Tarnel.A@mm";
    record.originalPath = "/srv/worm.exe";
    record.method = "copy";
    record.evidence.sha256 = std::string(64, 'a');
    const std::string large(kMaxKeptAttributeBytes + 1, 'x');
    record.evidence.attributes = {{"user.small", "s"}, {"user.large", large}};
    const std::string json = RecordJson(record);
    EXPECT_EQ(json.find(std::string(100, 'x')), std::string::npos);
    QuarantineRecord back;
    std::string whyNot;
    ASSERT_TRUE(ReadRecord(json, back, whyNot)) << whyNot;
    ASSERT_EQ(back.evidence.attributes.size(), 1u);
    ASSERT_EQ(back.digestedAttributes.size(), 1u);
    EXPECT_EQ(back.digestedAttributes[0].name, "user.large");
    EXPECT_EQ(back.digestedAttributes[0].size, large.size());
    EXPECT_EQ(back.digestedAttributes[0].sha256, Sha256Hex(large.data(), large.size()));
    EXPECT_EQ(RecordJson(back), json);
}

// A record's path leads a restore, which writes as root: only a plain path
// from the root is one.
TEST(QuarantineItems, OnlyPlainPathsFromTheRootAreOriginalPaths) {
    // A plain path starts at "/", has no empty, "." or ".." segment, and does not end in "/". A
    // name that merely begins with "..", such as "..worm.exe", is allowed. "/" alone and the empty
    // string are refused.
    const struct {
        const char* path;
        bool plain;
    } cases[] = {
        {"/srv/share/worm.exe", true}, {"/worm.exe", true},   {"/srv/..worm.exe", true},
        {"worm.exe", false},           {"srv/worm.exe", false}, {"/srv/../etc/worm.exe", false},
        {"/srv/./worm.exe", false},    {"/srv/share/", false},  {"/srv//worm.exe", false},
        {"/", false},                  {"", false},             {"/srv/..", false},
    };
    for (const auto& [path, plain] : cases) EXPECT_EQ(IsPlainAbsolutePath(path), plain) << path;

    QuarantineRecord record;
    record.id = "20260314T140926.535012Z-3fa9c1";
    record.taken = {1773497366, 0, true};
    record.threat = "Win32.Tarnel.A@mm";
    record.method = "copy";
    QuarantineRecord back;
    std::string whyNot;
    // ReadRecord applies the same rule to originalPath, so the table above predicts whether each
    // record reads back.
    for (const auto& [path, plain] : cases) {
        record.originalPath = path;
        EXPECT_EQ(ReadRecord(RecordJson(record), back, whyNot), plain) << path;
    }
}

// The folder must be a plain absolute path, and "/" is accepted. The name may not hold "/" or be
// "..", yet a newline in it is kept. The partial name may not climb with "../". Device and inode,
// including the 64-bit maximum, survive the round trip.
TEST(QuarantineItems, RestoreMarksReadBackOnlyWhatARestoreCanUse) {
    RestoreMark mark;
    mark.id = "20260314T140926.535012Z-3fa9c1";
    mark.folder = "/srv/odd\xe9";
    mark.name = "worm\n.exe";
    mark.partial = ".fixtarnel-partial.20260314T140926.535012Z-3fa9c1";
    mark.device = 2049;
    mark.inode = 18446744073709551615u;
    RestoreMark back;
    ASSERT_TRUE(ReadRestoreMark(RestoreMarkJson(mark), back));
    EXPECT_EQ(RestoreMarkJson(back), RestoreMarkJson(mark));
    mark.folder = "/";
    EXPECT_TRUE(ReadRestoreMark(RestoreMarkJson(mark), back));
    for (const auto& [folder, name, partial] : {std::tuple{"/srv/../etc", "x", ""}, std::tuple{"srv", "x", ""},
                                                std::tuple{"/srv", "a/b", ""}, std::tuple{"/srv", "..", ""},
                                                std::tuple{"/srv", "x", "../y"}}) {
        mark.folder = folder;
        mark.name = name;
        mark.partial = partial;
        EXPECT_FALSE(ReadRestoreMark(RestoreMarkJson(mark), back)) << folder << ' ' << name << ' ' << partial;
    }
    EXPECT_FALSE(ReadRestoreMark("not json", back));
}

}  // namespace
