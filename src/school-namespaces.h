// The event catalogue: the five event lists and the six listings that write them.
#pragma once

#include <string>

// Each list is a plain array whose size is part of its type, so that readers take its length
// from it. The catalogue defines each list, sized by its lines, before it reads these
// declarations: a size here that differs from a list's count of lines does not compile.
namespace engineering {
void show_events();

namespace cse {
extern const std::string events[3];
void show_events();
} // namespace cse

namespace ece {
extern const std::string events[2];
void show_events();
} // namespace ece
} // namespace engineering

namespace science {
extern const std::string events[1];
void show_events();

namespace math {
extern const std::string events[1];
void show_events();
} // namespace math

namespace physics {
extern const std::string events[2];
void show_events();
} // namespace physics
} // namespace science
