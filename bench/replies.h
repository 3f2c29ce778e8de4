/* The bytes that the reference programs write: exactly what mirvale-events writes for the
 * same answers, as bench/run checks before it measures. */
#pragma once

#define GREETING                                                                                   \
    "Welcome to 30th Anniversary of MIRVALE! Check Events by Department: \n"                       \
    "Select the school: 1. School of Engineering; 2. School of Science:"

#define COMPLAINT "Select from 1 or 2.\n"

/* The rest of the reply once the school answer 2 and the department answer 3 are read. */
#define WHOLE_SCHOOL_OF_SCIENCE                                                                        \
    "Select the department: 1. Department of Mathematics; 2. Department of Physics; 3. All:"           \
    "Welcome to School of Science!\n"                                                                  \
    "10:00 A variational approach to describe the moduli space of minimal immersions in hyperbolic.\n" \
    "16:00 Rate of blow up in the thin obstacle problem.\n"                                            \
    "11:00 Interfacial Dynamics between a Hydrogel and a Fluid: Modeling and Simulation.\n"            \
    "14:00 Application of Flow Model to Theoretical Physics.\n"
