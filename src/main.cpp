// Entry of mirvale-events: greets the visitor and runs one event query.
#include "events-query.h"

#include <iostream>

int main()
{
    std::cout << "Welcome to 30th Anniversary of MIRVALE! Check Events by Department: "
              << std::endl;
    QueryEvents();

    // The dialogue carries on past a failed write; only here, once it is over, is the
    // failure reported, so that a lost answer never passes for success.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "mirvale-events: write error" << std::endl;
        return 1;
    }
    return 0;
}
