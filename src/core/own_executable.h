#pragma once

#include <QString>

// The running program's own file, from the system, before (or without) a Qt application object:
// /proc/self/exe on Linux, the module file name on Windows; empty where the system says nothing.
QString own_executable_path();
