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

// Each line followed by a line feed, as the program writes it.
inline std::string as_console_lines(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        text += line + '\n';
    }
    return text;
}

inline const std::string cse =
    as_console_lines({"Welcome to Department of CSE!"}) + as_console_lines(cse_lines);
inline const std::string ece =
    as_console_lines({"Welcome to Department of ECE!"}) + as_console_lines(ece_lines);
inline const std::string engineering = as_console_lines({"Welcome to School of Engineering!"}) +
                                       as_console_lines(cse_lines) + as_console_lines(ece_lines);
inline const std::string math =
    as_console_lines({"Welcome to Department of Mathematics!"}) + as_console_lines(math_lines);
inline const std::string physics =
    as_console_lines({"Welcome to Department of Physics!"}) + as_console_lines(physics_lines);
inline const std::string science = as_console_lines({"Welcome to School of Science!"}) +
                                   as_console_lines(science_lines) + as_console_lines(math_lines) +
                                   as_console_lines(physics_lines);

} // namespace expected
