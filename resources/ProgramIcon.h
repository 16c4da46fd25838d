#pragma once

// The program's icon: a memory card with a downward arrow, drawn in code.

#include <QIcon>

namespace korvane {

// Sizes at which ProgramIcon holds a drawing of its own.
inline constexpr int kProgramIconSizes[] = {16, 32, 48};

// The icon with one pixmap for each of kProgramIconSizes. Needs a QGuiApplication.
QIcon ProgramIcon();

} // namespace korvane
