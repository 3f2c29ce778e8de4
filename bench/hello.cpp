// The cheapest dynamically linked C++ program that writes through iostreams: the floor under
// the start-up of any such program, built by the compiler that builds mirvale-events.
#include <iostream>

int main()
{
    std::cout << "hello" << std::endl;
}
