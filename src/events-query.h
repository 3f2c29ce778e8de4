// The query dialogue: asks for a school and a department and shows the matching events.
#pragma once

void QueryEvents();
