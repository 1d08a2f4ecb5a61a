#pragma once

#include <string>

namespace tlv {

// Whether Qt can open windows here: a display server is named in the environment, or
// QT_QPA_PLATFORM names a platform that needs none (offscreen, vnc, the framebuffer ones).
bool DisplayAvailable();

// The line printed instead of Qt's abort when DisplayAvailable() is false.
inline constexpr const char* kNoDisplayLine =
    "tolvane: no graphical display is available (DISPLAY/WAYLAND_DISPLAY unset); use tolvane-cli "
    "on servers";

// The desktop program from start to end; returns the process's exit status: 0 after a normal
// end or after handing over to the copy already running on the database, 1 when the program
// could not start (no display, a database that cannot be used, another process driving it).
int RunDesktopProgram(int& argc, char** argv);

} // namespace tlv
