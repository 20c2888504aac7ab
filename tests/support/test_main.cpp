// The main of every unit test program. QM_TEST_LOCALE=NAME runs the tests in that locale, taken the way the
// launcher's GTK start-up takes the player's (from the environment, by setlocale(LC_ALL, "")), so that the core
// meets a comma as decimal point or Turkish letter rules as on such a desktop; the programs that the tests start
// inherit it. Only the C library's messages stay untranslated (LC_MESSAGES=C): the tests read the system's error
// texts in English, and that run is about numbers and letters.
#include <gmock/gmock.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (const char* name = std::getenv("QM_TEST_LOCALE"); name && *name) {
        ::unsetenv("LC_ALL");
        ::setenv("LANG", name, 1);
        ::setenv("LC_MESSAGES", "C", 1);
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
