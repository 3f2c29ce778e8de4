/* The least that a run with many rejected school answers can do while every complaint line
 * still goes out as it is made: one write per complaint. Answers the school 2 and the
 * department 3; blanks are skipped as the program skips them. */
#include <string.h>
#include <unistd.h>

static const char greeting[] =
    "Welcome to 30th Anniversary of MIRVALE! Check Events by Department: \n"
    "Select the school: 1. School of Engineering; 2. School of Science:";
static const char complaint[] = "Select from 1 or 2.\n";
static const char listing[] =
    "Select the department: 1. Department of Mathematics; 2. Department of Physics; 3. All:"
    "Welcome to School of Science!\n"
    "10:00 A variational approach to describe the moduli space of minimal immersions in hyperbolic.\n"
    "16:00 Rate of blow up in the thin obstacle problem.\n"
    "11:00 Interfacial Dynamics between a Hydrogel and a Fluid: Modeling and Simulation.\n"
    "14:00 Application of Flow Model to Theoretical Physics.\n";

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
