#include <gtest/gtest.h>

#include <string>

#include "platform/wininit_text.h"

namespace {

TEST(AddWininitDeletion, AddsOneLinePerFileAndKeepsEverythingElse) {
    struct Case {
        const char* description;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"no file yet", "", "[rename]\r\nNUL=C:\\WORM~1.EXE\r\n"},
        {"other sections only", "[386Enh]\r\nx=1\r\n", "[386Enh]\r\nx=1\r\n[rename]\r\nNUL=C:\\WORM~1.EXE\r\n"},
        {"last line without its line end", "[386Enh]\r\nx=1",
         "[386Enh]\r\nx=1\r\n[rename]\r\nNUL=C:\\WORM~1.EXE\r\n"},
        {"a second deletion", "[rename]\r\nNUL=C:\\OTHER.EXE\r\n",
         "[rename]\r\nNUL=C:\\OTHER.EXE\r\nNUL=C:\\WORM~1.EXE\r\n"},
        {"section between others, blank line kept before the next",
         "[a]\r\nx=1\r\n\r\n[Rename]\r\nC:\\NEW.DLL=C:\\NEW.TMP\r\n; note\r\n\r\n[b]\r\nNUL=C:\\WORM~1.EXE\r\n",
         "[a]\r\nx=1\r\n\r\n[Rename]\r\nC:\\NEW.DLL=C:\\NEW.TMP\r\n; note\r\nNUL=C:\\WORM~1.EXE\r\n\r\n[b]\r\n"
         "NUL=C:\\WORM~1.EXE\r\n"},
        {"empty section, header without its line end", " [ RENAME ] ", " [ RENAME ] \r\nNUL=C:\\WORM~1.EXE\r\n"},
        {"lines ending in LF alone stay so", "[rename]\nNUL=C:\\OTHER.EXE",
         "[rename]\nNUL=C:\\OTHER.EXE\r\nNUL=C:\\WORM~1.EXE\r\n"},
        {"a [renamed] section is another section", "[renamed]\r\n",
         "[renamed]\r\n[rename]\r\nNUL=C:\\WORM~1.EXE\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::string text = c.before;
        EXPECT_TRUE(platform::AddWininitDeletion(text, "C:\\WORM~1.EXE"));
        EXPECT_EQ(text, c.after);
    }
}

TEST(AddWininitDeletion, SchedulesEachFileOnce) {
    const char* const already[] = {
        "[rename]\r\nNUL=C:\\WORM~1.EXE\r\n",
        "[rename]\r\nnul = c:\\worm~1.exe\r\n",
        "[a]\r\n[RENAME]\r\nNUL=C:\\OTHER.EXE\r\nNUL=C:\\WORM~1.EXE\r\n\r\n[b]\r\n",
    };
    for (const char* before : already) {
        SCOPED_TRACE(before);
        std::string text = before;
        EXPECT_FALSE(platform::AddWininitDeletion(text, "C:\\WORM~1.EXE"));
        EXPECT_EQ(text, before);
    }
}

}  // namespace
