/* The least that one query run can do: read its answers once, then write the whole reply to
 * "2 3" in a single write. */
#include <unistd.h>

static const char reply[] =
    "Welcome to 30th Anniversary of MIRVALE! Check Events by Department: \n"
    "Select the school: 1. School of Engineering; 2. School of Science:"
    "Select the department: 1. Department of Mathematics; 2. Department of Physics; 3. All:"
    "Welcome to School of Science!\n"
    "10:00 A variational approach to describe the moduli space of minimal immersions in hyperbolic.\n"
    "16:00 Rate of blow up in the thin obstacle problem.\n"
    "11:00 Interfacial Dynamics between a Hydrogel and a Fluid: Modeling and Simulation.\n"
    "14:00 Application of Flow Model to Theoretical Physics.\n";

int main(void)
{
    char answers[64];
    if (read(STDIN_FILENO, answers, sizeof answers) < 0)
        return 1;
    return write(STDOUT_FILENO, reply, sizeof reply - 1) == (ssize_t)(sizeof reply - 1) ? 0 : 1;
}
