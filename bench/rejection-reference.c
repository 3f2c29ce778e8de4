/* The least that a run with many rejected school answers can do while every complaint line
 * still goes out as it is made: one write per complaint. Answers the school 2 and the
 * department 3; blanks are skipped as the program skips them. */
#include "replies.h"

#include <string.h>
#include <unistd.h>

static const char greeting[] = GREETING;
static const char complaint[] = COMPLAINT;
static const char listing[] = WHOLE_SCHOOL_OF_SCIENCE;

static int put(const char *text, size_t size)
{
    return write(STDOUT_FILENO, text, size) == (ssize_t)size;
}

int main(void)
{
    char buffer[65536];
    ssize_t got;
    if (!put(greeting, sizeof greeting - 1))
        return 1;
    while ((got = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            const char byte = buffer[i];
            if (byte == '1' || byte == '2')
                return put(listing, sizeof listing - 1) ? 0 : 1;
            if (!memchr(" \t\n\r\v\f", byte, 6) && !put(complaint, sizeof complaint - 1))
                return 1;
        }
    }
    return 1;
}
