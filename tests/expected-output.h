// What the program must write, typed out here on its own so that the tests do not take
// their expectations from the code under test.
#pragma once

#include <string>
#include <vector>

namespace expected {

inline const std::string banner =
    "Welcome to 30th Anniversary of MIRVALE! Check Events by Department: \n";
inline const std::string school_prompt =
    "Select the school: 1. School of Engineering; 2. School of Science:";
inline const std::string complaint = "Select from 1 or 2.\n";
inline const std::string engineering_prompt =
    "Select the department: 1. Department of CSE; 2. Department of ECE; 3. All:";
inline const std::string science_prompt =
    "Select the department: 1. Department of Mathematics; 2. Department of Physics; 3. All:";
inline const std::string invalid = "Invalid input.\n";

inline const std::vector<std::string> cse_lines = {
    "9:00 Making Machine Learning Automated and Trustworthy.",
    "11:00 The Next Frontier in Type Inference.",
    "14:00 AI-Human Teaming for Decision Making.",
};
inline const std::vector<std::string> ece_lines = {
    "15:00 2D Materials, from Academia to Industry.",
    "16:00 Bridging Vision and Language for Cross-Modal Understanding and Generation.",
};
inline const std::vector<std::string> science_lines = {
    "10:00 A variational approach to describe the moduli space of minimal immersions in hyperbolic.",
};
inline const std::vector<std::string> math_lines = {
    "16:00 Rate of blow up in the thin obstacle problem.",
};
inline const std::vector<std::string> physics_lines = {
    "11:00 Interfacial Dynamics between a Hydrogel and a Fluid: Modeling and Simulation.",
    "14:00 Application of Flow Model to Theoretical Physics.",
};

// A listing as the program writes it: the header, then every line of each list in turn, each
// ended by a line feed.
inline std::string listing(const std::string &header,
                           const std::vector<std::vector<std::string>> &lists)
{
    std::string text = header + '\n';
    for (const std::vector<std::string> &list : lists) {
        for (const std::string &line : list) {
            text += line + '\n';
        }
    }
    return text;
}

inline const std::string cse = listing("Welcome to Department of CSE!", {cse_lines});
inline const std::string ece = listing("Welcome to Department of ECE!", {ece_lines});
inline const std::string engineering =
    listing("Welcome to School of Engineering!", {cse_lines, ece_lines});
inline const std::string math = listing("Welcome to Department of Mathematics!", {math_lines});
inline const std::string physics = listing("Welcome to Department of Physics!", {physics_lines});
inline const std::string science =
    listing("Welcome to School of Science!", {science_lines, math_lines, physics_lines});

} // namespace expected
