// Whether the kiosk's terminal is wide enough for the query's lines.
#pragma once

namespace kiosk {
// A terminal too narrow for some line is told of once, for the administrator: one whose
// answers wrap as a warning, one where only the end of input at the school question does
// as a notice. A terminal that reports no size (a serial line) is not judged.
void report_width();
} // namespace kiosk
