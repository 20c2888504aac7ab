// The main of every unit test program.
//
// The tests read the system's error texts in English, so the C library's messages stay untranslated in every test
// program and in the programs it starts (launcher-invoke and the launcher take the locale from the environment as
// GTK does), whatever the language of the desktop that runs the tests.
//
// QM_TEST_LOCALE=NAME runs the tests in that locale, taken the way the launcher's GTK start-up takes the player's
// (from the environment, by setlocale(LC_ALL, "")), so that the core meets a comma as decimal point or Turkish
// letter rules as on such a desktop.
//
// Each run works below a temporary folder of its own (support/temp_root.hpp) and leaves nothing behind.
#include <gmock/gmock.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "support/temp_root.hpp"

int main(int argc, char** argv) {
    if (!qm::test::enter_own_temp_root())
        return 1;
    if (const char* all = std::getenv("LC_ALL"); all && *all) {
        ::setenv("LANG", all, 1);  // LC_ALL would take the messages along
        ::unsetenv("LC_ALL");
    }
    ::setenv("LC_MESSAGES", "C", 1);
    if (const char* name = std::getenv("QM_TEST_LOCALE"); name && *name) {
        ::setenv("LANG", name, 1);
        for (const char* category : {"LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY"})
            ::unsetenv(category);
        if (!std::setlocale(LC_ALL, "")) {
            std::fprintf(stderr, "QM_TEST_LOCALE: the locale %s is not installed (scripts/install-deps makes it)\n",
                         name);
            return 1;
        }
    }
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
