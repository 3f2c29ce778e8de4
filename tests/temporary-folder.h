// Where the tests write their files: TMPDIR, or else the build tree's own, which each test
// target names in MIRVALE_TESTS_FOLDER. Nothing of theirs goes to /tmp unasked.
#pragma once

#include <cstdlib>
#include <string>

inline std::string temporary_folder()
{
    const char *const given = std::getenv("TMPDIR");
    return given != nullptr && *given != '\0' ? given : MIRVALE_TESTS_FOLDER;
}
