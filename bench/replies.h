/* The bytes that the reference programs write: exactly what mirvale-events writes for the
 * same answers, as bench/run checks before it measures. */
#pragma once

/* Holds the fixed texts of the dialogue as string literals, so that neighbours join at compile
   time and sizeof minus one gives a length without a strlen. The two single-run references send
   GREETING and then WHOLE_SCHOOL_OF_SCIENCE as ready-made pieces, while the C server picks a
   prompt and a listing as the answers arrive. Both ways must give the same bytes, so a changed
   event line has to change in both forms. */
#define GREETING                                                                                   \
    "Welcome to 30th Anniversary of MIRVALE! Check Events by Department: \n"                       \
    "Select the school: 1. School of Engineering; 2. School of Science:"

/* Sent once for each school byte that is neither blank nor 1 or 2: "x y2" gives two complaints,
   then the science prompt. The C server sizes its reply buffer from sizeof COMPLAINT. */
#define COMPLAINT "Select from 1 or 2.\n"

/* The rest of the reply once the school answer 2 and the department answer 3 are read. */
#define WHOLE_SCHOOL_OF_SCIENCE                                                                        \
    "Select the department: 1. Department of Mathematics; 2. Department of Physics; 3. All:"           \
    "Welcome to School of Science!\n"                                                                  \
    "10:00 A variational approach to describe the moduli space of minimal immersions in hyperbolic.\n" \
    "16:00 Rate of blow up in the thin obstacle problem.\n"                                            \
    "11:00 Interfacial Dynamics between a Hydrogel and a Fluid: Modeling and Simulation.\n"            \
    "14:00 Application of Flow Model to Theoretical Physics.\n"

/* For the C server: the other department prompt, "Invalid input." and each listing. */
#define ENGINEERING_PROMPT                                                                         \
    "Select the department: 1. Department of CSE; 2. Department of ECE; 3. All:"
/* The C server also sends this when input ends before a school is chosen, followed by INVALID. */
#define SCIENCE_PROMPT                                                                             \
    "Select the department: 1. Department of Mathematics; 2. Department of Physics; 3. All:"
/* Ends the dialogue: unlike a wrong school answer, a wrong department answer gets no second try. */
#define INVALID "Invalid input.\n"
/* Kept apart from the welcome line so that CSE and ENGINEERING share the same events. */
#define CSE_LINES                                                                                  \
    "9:00 Making Machine Learning Automated and Trustworthy.\n"                                    \
    "11:00 The Next Frontier in Type Inference.\n"                                                 \
    "14:00 AI-Human Teaming for Decision Making.\n"
#define ECE_LINES                                                                                  \
    "15:00 2D Materials, from Academia to Industry.\n"                                             \
    "16:00 Bridging Vision and Language for Cross-Modal Understanding and Generation.\n"
#define MATH_LINES "16:00 Rate of blow up in the thin obstacle problem.\n"
#define PHYSICS_LINES                                                                              \
    "11:00 Interfacial Dynamics between a Hydrogel and a Fluid: Modeling and Simulation.\n"        \
    "14:00 Application of Flow Model to Theoretical Physics.\n"
#define CSE "Welcome to Department of CSE!\n" CSE_LINES
#define ECE "Welcome to Department of ECE!\n" ECE_LINES
#define ENGINEERING "Welcome to School of Engineering!\n" CSE_LINES ECE_LINES
#define MATH "Welcome to Department of Mathematics!\n" MATH_LINES
#define PHYSICS "Welcome to Department of Physics!\n" PHYSICS_LINES
/* SCIENCE_PROMPT followed by this must equal WHOLE_SCHOOL_OF_SCIENCE byte for byte. The events
   stand in department order, not by time: 10:00, 16:00, 11:00, 14:00. */
#define SCIENCE                                                                                    \
    "Welcome to School of Science!\n"                                                              \
    "10:00 A variational approach to describe the moduli space of minimal immersions in "          \
    "hyperbolic.\n" MATH_LINES PHYSICS_LINES
